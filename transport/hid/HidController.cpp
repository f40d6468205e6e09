/*
 * Keeps the controller's device list in step with the backend and runs one read thread per
 * checked-out device. A hidden window on the owning thread receives two messages: the change
 * watch's notification, which leads through BackendNotified to a rescan in DeviceChange, and a
 * read thread's report that its connection ended, which marks the device's key lost and rescans.
 * Check-out opens a backend connection, stores it under the device's write lock and starts a
 * THidReadThread; check-in releases that thread, waits for it, then closes the connection. Devices
 * are held by shared_ptr, so a checked-out device that left the list lives on in unplugged_ until
 * it is checked in.
 */
#include "transport/hid/HidController.h"
#include "platform/Application.h"
#include "platform/DebugLog.h"
#include "platform/Exceptions.h"
#include "platform/System.h"
#include "platform/Windows.h"
#include "transport/ReleasableThread.h"

#include <algorithm>

namespace {

// Messages of the controller's window.
constexpr UINT WM_HID_NOTIFY = WM_USER + 0x300; // the backend's device set may have changed
// lastSerial_ only grows, so a late message from an ended connection matches no device that
// arrived after it.
constexpr UINT WM_HID_LOST = WM_USER + 0x301;   // WParam: serial of a device whose connection ended

} // namespace

// The read thread of one checked-out device: waits for input reports and for its close event,
// raises the data events for each report, and tells the controller's window when the device goes.
class THidReadThread : public TReleasableThread {
public:
    // The thread borrows the connection the device owns; that holds because StopReading waits for
    // the thread before it resets connection_.
    THidReadThread(THidDeviceController *controller, THidDevice *device, THidConnection *connection, HWND window,
                   WPARAM serial)
        : controller_(controller), device_(device), connection_(connection), window_(window), serial_(serial)
    {
    }

    // The data events of the controller, raised here; the controller outlives its read threads.
    std::function<void(THidDevice *, uint8_t, const uint8_t *, uint16_t)> deliver;
    std::function<void(THidDevice *, int)> deliverError;

protected:
    // Waits, then reads every waiting report before waiting again; after a HungUp wait the device
    // counts as gone only when the first read finds nothing.
    void Execute() override
    {
        uint8_t reportId = 0;
        std::vector<uint8_t> data;
        while (!Terminated()) {
            const auto wait = connection_->WaitReadable(*hCloseEvent);
            // Closed means a check-in is under way, so no WM_HID_LOST is posted.
            if (wait == THidConnection::TWait::Closed)
                return;
            if (wait == THidConnection::TWait::Failed) {
                Lost();
                return;
            }
            const bool hungUp = wait == THidConnection::TWait::HungUp;
            // Everything waiting, one report at a time.
            for (bool any = false;; any = true) {
                // Checked per report, so a release during a long burst of reports stops the thread
                // promptly.
                if (Terminated())
                    return;
                int error = 0;
                const auto result = connection_->ReadReport(reportId, data, error);
                if (result == THidConnection::TRead::Nothing) {
                    // A failed or hung-up device that offers nothing to read has gone.
                    if (!any && hungUp) {
                        Lost();
                        return;
                    }
                    // Nothing after at least one report: back to WaitReadable, which reports again
                    // on a device still hung up.
                    break;
                }
                if (result == THidConnection::TRead::Gone) {
                    Lost();
                    return;
                }
                // Input reports are logged only at debug level 3 or above.
                if (result == THidConnection::TRead::Report && tb::DebugLevel() >= 3)
                    tb::DebugLogBytes("HID " + device_->DevicePath() + " in (report " + std::to_string(reportId) + ")",
                                      data.data(), data.size());
                // A handler's exception goes to the application's handler, so one failing handler
                // does not end the read thread.
                Raise([&] {
                    // The 16-bit size clips long reports: a 70000-byte report is delivered as its
                    // first 65535 bytes; Bad results reach OnDeviceDataError with ReadReport's
                    // error.
                    if (result == THidConnection::TRead::Report)
                        deliver(device_, reportId, data.data(),
                                static_cast<uint16_t>(std::min<size_t>(data.size(), 0xFFFF)));
                    else
                        deliverError(device_, error);
                });
            }
        }
    }

private:
    template <class F>
    void Raise(F fn)
    {
        try {
            fn();
        } catch (...) {
            tb::HandleApplicationException(controller_, std::current_exception());
        }
    }

    // Posted rather than sent, so this thread never blocks on the owning thread, which may itself
    // be waiting for this thread in StopReading.
    void Lost() { PostMessageW(window_, WM_HID_LOST, serial_, 0); }

    THidDeviceController *const controller_;
    THidDevice *const device_;
    THidConnection *const connection_;
    const HWND window_;
    const WPARAM serial_;
};

// ---------------------------------------------------------------------------------------------
// THidDevice

THidDevice::~THidDevice() = default;

// The lock makes each write exclusive with check-in's reset of connection_, so a writer never uses
// a connection being destroyed; writes also run one at a time.
bool THidDevice::WriteFile(const void *report, size_t size)
{
    std::lock_guard lock(writeLock_);
    if (!connection_ || report == nullptr)
        return false;
    if (tb::DebugLevel() >= 3)
        tb::DebugLogBytes("HID " + DevicePath() + " out", static_cast<const uint8_t *>(report), size);
    return connection_->WriteReport(static_cast<const uint8_t *>(report), size);
}

// ---------------------------------------------------------------------------------------------
// THidDeviceController

THidDeviceController::THidDeviceController(tb::TComponent *owner, std::unique_ptr<THidBackend> backend)
    : tb::TComponent(owner), backend_(backend ? std::move(backend) : NewHidBackend())
{
    // The window procedure forwards every message to WindowProc on this thread.
    window_ = tb::AllocateWindow([this](HWND, UINT msg, WPARAM w, LPARAM l) { return WindowProc(msg, w, l); });
    if (window_ == nullptr)
        throw tb::EOutOfResources("Unable to create the HID controller's window");
    // Watch first, then list: a change in between is seen by the rescan it causes.
    try {
        // A constructor that throws runs no destructor, so the window is freed here before
        // rethrowing.
        watch_ = WatchHidChanges(*backend_, window_, WM_HID_NOTIFY);
    } catch (...) {
        tb::DeallocateWindow(window_);
        throw;
    }
    // The first devices get serials 1, 2, 3 and so on in scan order, and no events are raised for
    // them.
    for (auto &info : backend_->Scan())
        devices_.push_back(std::shared_ptr<THidDevice>(new THidDevice(std::move(info), ++lastSerial_)));
}

THidDeviceController::~THidDeviceController()
{
    // Read threads end first, since they use the connections and raise events on this controller.
    CheckInAll();
    watch_.reset();
    tb::DeallocateWindow(window_);
}

THidDevice *THidDeviceController::Items(int index) const
{
    // An index out of range yields null instead of failing.
    if (index < 0 || index >= Count())
        return nullptr;
    return devices_[static_cast<size_t>(index)].get();
}

int THidDeviceController::Enumerate()
{
    // Turns false when a handler destroys the controller; the loop then touches nothing of it
    // again.
    auto alive = AliveToken();
    int visited = 0;
    // The list may change under a handler (a rescan); the bounds are checked at every step.
    for (size_t i = 0; i < devices_.size(); ++i) {
        // The copied shared_ptr keeps the device alive through the handler even if a rescan drops
        // it from the list.
        auto device = devices_[i];
        if (!device->IsPluggedIn())
            continue;
        ++visited;
        const bool goOn = !OnEnumerate || OnEnumerate(device.get(), static_cast<int>(i));
        if (!*alive || !goOn)
            break;
    }
    return visited;
}

bool THidDeviceController::CheckOutByIndex(THidDevice *&device, int index)
{
    device = nullptr;
    if (index < 0 || index >= Count()) {
        lastError_ = "no HID device at index " + std::to_string(index);
        return false;
    }
    const auto &d = devices_[static_cast<size_t>(index)];
    // A device is lent to one holder at a time.
    if (d->checkedOut_) {
        lastError_ = d->info_.Path + ": checked out already";
        return false;
    }
    std::string error;
    auto connection = backend_->Open(d->info_, error);
    if (!connection) {
        tb::DebugLogF("open HID device %s", error.c_str());
        lastError_ = error;
        return false;
    }
    tb::DebugLogF("open HID device %s", d->info_.Path.c_str());
    // Handed to the read thread; ownership stays with the device.
    THidConnection *raw = connection.get();
    {
        std::lock_guard lock(d->writeLock_);
        // Under the lock, so a writer on another thread sees either no connection or the whole
        // one.
        d->connection_ = std::move(connection);
    }
    try {
        auto reader =
            TReleasableThread::New<THidReadThread>(true, this, d.get(), raw, window_, static_cast<WPARAM>(d->serial_));
        // The handlers are read when each report arrives, which is why events must be set before
        // check-out.
        reader->deliver = [this](THidDevice *dev, uint8_t id, const uint8_t *data, uint16_t size) {
            if (OnDeviceData)
                OnDeviceData(dev, id, data, size);
        };
        reader->deliverError = [this](THidDevice *dev, int error) {
            if (OnDeviceDataError)
                OnDeviceDataError(dev, error);
        };
        d->checkedOut_ = true;
        d->reader_ = reader;
        // Started last, after the handlers and the device's state are in place.
        reader->Start();
    } catch (const std::exception &e) {
        d->checkedOut_ = false;
        d->reader_.reset();
        std::lock_guard lock(d->writeLock_);
        d->connection_.reset();
        lastError_ = e.what();
        return false;
    }
    device = d.get();
    return true;
}

void THidDeviceController::StopReading(THidDevice &device)
{
    // Moving reader_ out makes a second call skip the thread part.
    if (auto reader = std::move(device.reader_)) {
        // Waiting for its own thread would never return.
        if (reader->ThreadId() == tb::CurrentThreadId())
            throw tb::Exception("A HID device cannot be checked in from its own read thread");
        reader->ReleaseThread();
        // Waits without limit; the connection is reset only after the thread can no longer use it.
        reader->WaitFor(-1);
    }
    {
        std::lock_guard lock(device.writeLock_);
        device.connection_.reset();
    }
    device.checkedOut_ = false;
}

void THidDeviceController::CheckIn(THidDevice *&device)
{
    // The caller's pointer is cleared even when the device is unknown.
    THidDevice *target = device;
    device = nullptr;
    if (target == nullptr)
        return;
    auto same = [target](const std::shared_ptr<THidDevice> &d) { return d.get() == target; };
    std::shared_ptr<THidDevice> hold;
    // The device is sought in the list and in unplugged_; hold keeps it alive after it leaves
    // unplugged_ until StopReading is done.
    if (auto it = std::find_if(devices_.begin(), devices_.end(), same); it != devices_.end())
        hold = *it;
    if (auto it = std::find_if(unplugged_.begin(), unplugged_.end(), same); it != unplugged_.end()) {
        hold = *it;
        unplugged_.erase(it);
    }
    // A device not checked out, or not this controller's, is left alone.
    if (hold && hold->checkedOut_)
        StopReading(*hold);
}

void THidDeviceController::CheckInAll()
{
    for (auto &d : devices_)
        if (d->checkedOut_)
            StopReading(*d);
    // Only checked-out devices enter unplugged_, so each is stopped without a test.
    for (auto &d : unplugged_)
        StopReading(*d);
    unplugged_.clear();
}

// Compares the scan with the list by SameDevice: a device whose key, path or instance number
// changed counts as gone, and its new form arrives.
void THidDeviceController::DeviceChange()
{
    auto alive = AliveToken();
    const auto found = backend_->Scan();
    auto listed = [&found](const std::string &key) {
        return std::any_of(found.begin(), found.end(), [&](const THidDeviceInfo &f) { return f.Key == key; });
    };
    // A lost key is forgotten once the backend stops listing it, so the device is welcome when it
    // appears again.
    std::erase_if(lost_, [&](const std::string &key) { return !listed(key); });

    std::vector<std::shared_ptr<THidDevice>> gone, arrived;
    for (auto it = devices_.begin(); it != devices_.end();) {
        const auto &info = (*it)->info_;
        // Example: key K's read thread posted WM_HID_LOST, so K is in lost_; the scan still lists
        // K, yet the device is dropped here and not re-added below until a notification reports K
        // added.
        const bool present =
            !lost_.contains(info.Key) &&
            std::any_of(found.begin(), found.end(), [&](const THidDeviceInfo &f) { return f.SameDevice(info); });
        if (present) {
            ++it;
        } else {
            gone.push_back(*it);
            it = devices_.erase(it);
        }
    }
    for (const auto &info : found) {
        if (lost_.contains(info.Key) ||
            std::any_of(devices_.begin(), devices_.end(), [&](const auto &d) { return d->info_.SameDevice(info); }))
            continue;
        auto device = std::shared_ptr<THidDevice>(new THidDevice(info, ++lastSerial_));
        devices_.push_back(device);
        arrived.push_back(device);
    }
    // Gone devices that are not checked out are freed when gone goes out of scope; checked-out
    // ones wait in unplugged_ for check-in.
    for (auto &d : gone) {
        d->pluggedIn_ = false;
        if (d->checkedOut_)
            unplugged_.push_back(d);
    }

    for (auto &d : gone)
        tb::DebugLogF("HID device went away: %s '%s'", d->DevicePath().c_str(), d->ProductName().c_str());
    for (auto &d : arrived)
        tb::DebugLogF("HID device found: %s '%s'", d->DevicePath().c_str(), d->ProductName().c_str());

    // The events, each handler free to call back in; gone devices stay valid through them.
    for (auto &d : gone) {
        // Tested when reached, so a device checked in by an earlier handler gets no unplug event.
        if (d->checkedOut_ && OnDeviceUnplug) {
            OnDeviceUnplug(d.get());
            if (!*alive)
                return;
        }
        if (OnRemoval) {
            OnRemoval(d.get());
            if (!*alive)
                return;
        }
    }
    for (auto &d : arrived) {
        if (OnArrival) {
            OnArrival(d.get());
            if (!*alive)
                return;
        }
    }
    // Raised only when the list actually changed.
    if ((!gone.empty() || !arrived.empty()) && OnDeviceChange)
        OnDeviceChange();
}

// Rearms on both the normal and the throwing path, so a failing handler never leaves the watch
// silent.
void THidDeviceController::BackendNotified()
{
    auto alive = AliveToken();
    // Watch again whatever the handlers do, unless they destroyed the controller.
    auto rearm = [&] {
        if (*alive && watch_)
            watch_->Rearm();
    };
    try {
        const THidNotifications notes = watch_ ? watch_->Take(*backend_) : backend_->TakeNotifications();
        // Added keys leave lost_ before the rescan, so a device that announced itself again
        // rejoins the list in that rescan.
        for (const auto &key : notes.Added)
            lost_.erase(key);
        if (notes.Changed)
            DeviceChange();
    } catch (...) {
        rearm();
        throw;
    }
    rearm();
}

void THidDeviceController::ConnectionLost(uint64_t serial)
{
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [serial](const auto &d) { return static_cast<WPARAM>(d->serial_) == serial; });
    if (it == devices_.end())
        return; // gone from the list already
    // Keeps the device out of the list in the rescan even while the backend still lists it.
    lost_.insert((*it)->info_.Key);
    DeviceChange();
}

LRESULT THidDeviceController::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    try {
        // IsMine refuses a message posted by a watch that has since been stopped.
        if (msg == WM_HID_NOTIFY) {
            if (watch_ && watch_->IsMine(wParam))
                BackendNotified();
            return 0;
        }
        if (msg == WM_HID_LOST) {
            ConnectionLost(wParam);
            return 0;
        }
    } catch (...) {
        tb::HandleApplicationException(this, std::current_exception());
        return 0;
    }
    return DefWindowProcW(window_, msg, wParam, lParam);
}
