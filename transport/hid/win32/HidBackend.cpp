// The HID devices of Windows: listed with SetupAPI (the HID device interface class), described and
// opened through hid.dll, read and written with overlapped I/O. A device's key and path are its
// interface path; its instance id a hash of that path, which carries the device's instance and so
// stays the same exactly while it stays plugged in. Arrivals and removals come as WM_DEVICECHANGE
// to a window registered for the HID interface class.
#include "transport/hid/HidBackend.h"
#include "platform/Exceptions.h"
#include "platform/Windows.h"
#include "transport/SerialLine.h"

// clang-format off
#include <windows.h>
#include <dbt.h>
#include <setupapi.h>
extern "C" { // (these headers of the cross compiler do not say so themselves)
#include <hidsdi.h>
}
// clang-format on

#include <atomic>

namespace {

constexpr DWORD kWriteWaitMs = 1000; // a device that takes no output report within this is refused

std::string Narrow(const wchar_t *text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), n, nullptr, nullptr);
    narrow.resize(static_cast<size_t>(n - 1));
    return narrow;
}

std::wstring Widen(const std::string &text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
    wide.resize(wide.size() - 1);
    return wide;
}

uint32_t InstanceId(const std::string &path)
{
    uint32_t h = 2166136261u; // FNV-1a, of the path in upper case (paths differ in case only)
    for (unsigned char c : path) {
        h ^= static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        h *= 16777619u;
    }
    return h != 0 ? h : 1;
}

HANDLE OpenDevice(const std::string &path, DWORD access, DWORD flags)
{
    return CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// Reads are overlapped: WaitReadable starts one and sleeps on its completion beside the close event;
// the report it brought is handed out by the next ReadReport.
class TWinHidConnection : public THidConnection {
public:
    TWinHidConnection(HANDLE device, size_t inputLength, size_t outputLength)
        : device_(device), input_(inputLength), outputLength_(outputLength)
    {
        readOv_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        writeOv_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }

    ~TWinHidConnection() override
    {
        if (reading_) {
            CancelIoEx(device_, &readOv_);
            DWORD n = 0;
            GetOverlappedResult(device_, &readOv_, &n, TRUE);
        }
        CloseHandle(device_);
        CloseHandle(readOv_.hEvent);
        CloseHandle(writeOv_.hEvent);
    }

    bool Valid() const { return readOv_.hEvent != nullptr && writeOv_.hEvent != nullptr; }

    TWait WaitReadable(tb::TEvent &close) override
    {
        if (state_ != TRead::Nothing)
            return TWait::Readable;
        if (!reading_) {
            ResetEvent(readOv_.hEvent);
            readOv_.Internal = readOv_.InternalHigh = 0;
            if (!ReadFile(device_, input_.data(), static_cast<DWORD>(input_.size()), nullptr, &readOv_) &&
                GetLastError() != ERROR_IO_PENDING) {
                Finish(false, GetLastError(), 0);
                return TWait::Readable;
            }
            reading_ = true;
        }
        const HANDLE handles[2] = {close.Handle(), readOv_.hEvent};
        const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0)
            return TWait::Closed;
        if (r != WAIT_OBJECT_0 + 1)
            return TWait::Failed;
        DWORD n = 0;
        const bool ok = GetOverlappedResult(device_, &readOv_, &n, FALSE) != 0;
        reading_ = false;
        Finish(ok, ok ? 0 : GetLastError(), n);
        return TWait::Readable;
    }

    TRead ReadReport(uint8_t &reportId, std::vector<uint8_t> &data, int &error) override
    {
        const TRead result = state_;
        state_ = TRead::Nothing;
        if (result == TRead::Report) {
            // The system puts the report id first, 0 for devices without numbered reports.
            reportId = report_.empty() ? 0 : report_[0];
            data.assign(report_.begin() + (report_.empty() ? 0 : 1), report_.end());
        } else if (result == TRead::Gone) {
            error = error_;
        }
        return result;
    }

    bool WriteReport(const uint8_t *report, size_t size) override
    {
        if (size == 0 || size > outputLength_)
            return false;
        // The system takes output reports of the device's full length only.
        std::vector<uint8_t> whole(report, report + size);
        whole.resize(outputLength_, 0);
        ResetEvent(writeOv_.hEvent);
        writeOv_.Internal = writeOv_.InternalHigh = 0;
        if (!WriteFile(device_, whole.data(), static_cast<DWORD>(whole.size()), nullptr, &writeOv_) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        if (WaitForSingleObject(writeOv_.hEvent, kWriteWaitMs) != WAIT_OBJECT_0)
            CancelIoEx(device_, &writeOv_);
        DWORD n = 0;
        return GetOverlappedResult(device_, &writeOv_, &n, TRUE) && n == whole.size();
    }

private:
    void Finish(bool ok, DWORD error, DWORD bytes)
    {
        if (ok) {
            report_.assign(input_.begin(), input_.begin() + bytes);
            state_ = TRead::Report;
        } else {
            error_ = static_cast<int>(error); // ERROR_DEVICE_NOT_CONNECTED and the like: unplugged
            state_ = TRead::Gone;
        }
    }

    const HANDLE device_;
    std::vector<uint8_t> input_;
    const size_t outputLength_;
    OVERLAPPED readOv_{};
    OVERLAPPED writeOv_{}; // writers hold the device's write lock, one at a time
    bool reading_ = false;
    TRead state_ = TRead::Nothing;
    std::vector<uint8_t> report_;
    int error_ = 0;
};

class TWinHidBackend : public THidBackend {
public:
    std::string Name() const override { return "setupapi"; }

    std::vector<THidDeviceInfo> Scan() override
    {
        std::vector<THidDeviceInfo> devices;
        GUID hidGuid;
        HidD_GetHidGuid(&hidGuid);
        HDEVINFO set = SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return devices;
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, index, &iface); ++index) {
            DWORD needed = 0;
            SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, nullptr);
            if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
                continue;
            std::vector<uint8_t> buffer(needed);
            auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buffer.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, nullptr, nullptr))
                continue;
            THidDeviceInfo info;
            info.Path = Narrow(detail->DevicePath);
            info.Key = info.Path;
            info.DeviceID = InstanceId(info.Path);
            // Opened without access rights: enough for the attributes, also for devices the
            // system holds itself (keyboards, mice).
            HANDLE device = OpenDevice(info.Path, 0, 0);
            if (device == INVALID_HANDLE_VALUE)
                continue;
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof attributes;
            if (HidD_GetAttributes(device, &attributes)) {
                info.VendorID = attributes.VendorID;
                info.ProductID = attributes.ProductID;
            }
            wchar_t product[256] = {};
            if (HidD_GetProductString(device, product, sizeof product - sizeof(wchar_t)))
                info.ProductName = Narrow(product);
            CloseHandle(device);
            devices.push_back(std::move(info));
        }
        SetupDiDestroyDeviceInfoList(set);
        return devices;
    }

    int NotifyFd() const override { return -1; }

    // Told only when the system reported an arrival or removal of a HID interface.
    THidNotifications TakeNotifications() override
    {
        THidNotifications notes;
        notes.Changed = true;
        return notes;
    }

    std::unique_ptr<THidConnection> Open(const THidDeviceInfo &device, std::string &error) override
    {
        HANDLE handle = OpenDevice(device.Path, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        if (handle == INVALID_HANDLE_VALUE) {
            error = device.Path + ": " + SysMessage(static_cast<int>(GetLastError()));
            return nullptr;
        }
        size_t inputLength = 0, outputLength = 0;
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        if (HidD_GetPreparsedData(handle, &preparsed)) {
            HIDP_CAPS caps{};
            if (HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS) {
                inputLength = caps.InputReportByteLength;
                outputLength = caps.OutputReportByteLength;
            }
            HidD_FreePreparsedData(preparsed);
        }
        if (inputLength == 0) {
            CloseHandle(handle);
            error = device.Path + ": the device describes no input report";
            return nullptr;
        }
        auto connection = std::make_unique<TWinHidConnection>(handle, inputLength, outputLength);
        if (!connection->Valid()) {
            error = device.Path + ": " + SysMessage(static_cast<int>(GetLastError()));
            return nullptr;
        }
        return connection;
    }
};

// A hidden window registered for the arrival and removal of HID interfaces; each one posts the
// watch's message to the controller's window.
class TDeviceChangeWatch : public THidChangeWatch {
public:
    TDeviceChangeWatch(HWND target, UINT message) : target_(target), message_(message)
    {
        window_ = tb::AllocateWindow([this](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (msg == WM_DEVICECHANGE && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
                if (!asleep_.exchange(true))
                    PostMessageW(target_, message_, id_, 0);
                return TRUE;
            }
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        });
        if (window_ == nullptr)
            throw tb::EOutOfResources("Unable to create the HID device-change window");
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        HidD_GetHidGuid(&filter.dbcc_classguid);
        notification_ = RegisterDeviceNotificationW(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (notification_ == nullptr) {
            tb::DeallocateWindow(window_);
            throw tb::EOutOfResources("Unable to register for HID device changes");
        }
    }

    ~TDeviceChangeWatch() override
    {
        UnregisterDeviceNotification(notification_);
        tb::DeallocateWindow(window_);
    }

    bool IsMine(WPARAM wParam) const override { return wParam == id_; }
    void Rearm() override { asleep_ = false; }

private:
    static inline std::atomic<WPARAM> lastId_{0};
    const HWND target_;
    const UINT message_;
    const WPARAM id_ = ++lastId_;
    std::atomic<bool> asleep_{false};
    HWND window_ = nullptr;
    HDEVNOTIFY notification_ = nullptr;
};

} // namespace

std::unique_ptr<THidBackend> NewHidBackend() { return std::make_unique<TWinHidBackend>(); }

std::unique_ptr<THidChangeWatch> WatchHidChanges(THidBackend &, HWND window, UINT message)
{
    return std::make_unique<TDeviceChangeWatch>(window, message);
}
