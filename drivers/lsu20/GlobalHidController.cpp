#include "drivers/lsu20/GlobalHidController.h"
#include "platform/Exceptions.h"

#include <algorithm>

namespace {

std::mutex g_controllerLock; // guards g_controller
TGlobalHidController *g_controller = nullptr;

// Frees a controller still alive when the library unloads.
struct ControllerAtUnload {
    ~ControllerAtUnload() { FreeHidController(); }
} g_controllerAtUnload;

} // namespace

TGlobalHidController *HidController()
{
    std::lock_guard lock(g_controllerLock);
    if (g_controller == nullptr)
        g_controller = new TGlobalHidController(nullptr);
    else if (!g_controller->IsOwnerThread())
        throw tb::Exception("USB HID readers run on one thread: the HID controller belongs to the thread that "
                            "started the first of them");
    return g_controller;
}

TGlobalHidController *ExistingHidController()
{
    std::lock_guard lock(g_controllerLock);
    return g_controller;
}

void FreeHidController()
{
    TGlobalHidController *controller;
    {
        std::lock_guard lock(g_controllerLock);
        controller = g_controller;
        g_controller = nullptr;
    }
    delete controller;
}

// ---------------------------------------------------------------------------------------------
// TGlobalHidController

TGlobalHidController::TGlobalHidController(tb::TComponent *owner, std::unique_ptr<THidBackend> backend)
    : THidDeviceController(owner, std::move(backend))
{
    OnEnumerate = [this](THidDevice *device, int index) {
        if (fEnumeraterequestor != nullptr) {
            fEnumeraterequestor->HidEnumerated(device, index);
        } else {
            ForEachClient([&](TCustomHidNotifyObject *c) { c->HidEnumerated(device, index); }, false);
        }
        return true;
    };
    OnArrival = [this](THidDevice *device) {
        ForEachClient([&](TCustomHidNotifyObject *c) { c->HidArrived(device); }, false);
    };
    OnDeviceChange = [this] { ForEachClient([](TCustomHidNotifyObject *c) { c->HidDevicesChanged(); }, false); };
    OnDeviceData = [this](THidDevice *device, uint8_t reportId, const uint8_t *data, uint16_t size) {
        ForEachClient([&](TCustomHidNotifyObject *c) { c->HidDataReceived(device, reportId, data, size); }, true);
    };
    OnDeviceDataError = [](THidDevice *, int) {}; // data errors are ignored
    OnDeviceUnplug = [this](THidDevice *device) {
        ForEachClient([&](TCustomHidNotifyObject *c) { c->HidUnplugged(device); }, false);
    };
    OnRemoval = [this](THidDevice *device) {
        ForEachClient([&](TCustomHidNotifyObject *c) { c->HidRemoved(device); }, false);
    };
}

TGlobalHidController::~TGlobalHidController()
{
    // No read thread may deliver to the list once it goes.
    CheckInAll();
    std::lock_guard lock(notifyLock);
    NotifyObjects.clear();
}

template <class Hook>
void TGlobalHidController::ForEachClient(Hook hook, bool holdLock)
{
    std::unique_lock lock(notifyLock);
    const auto snapshot = NotifyObjects;
    if (!holdLock)
        lock.unlock();
    auto alive = AliveToken();
    for (TCustomHidNotifyObject *client : snapshot) {
        {
            std::lock_guard check(notifyLock);
            if (std::find(NotifyObjects.begin(), NotifyObjects.end(), client) == NotifyObjects.end())
                continue; // removed by an earlier client's hook
        }
        hook(client);
        if (!*alive)
            return; // a hook freed the controller
    }
}

void TGlobalHidController::AddNotification(TCustomHidNotifyObject *obj)
{
    std::lock_guard lock(notifyLock);
    if (obj != nullptr && std::find(NotifyObjects.begin(), NotifyObjects.end(), obj) == NotifyObjects.end())
        NotifyObjects.push_back(obj);
}

void TGlobalHidController::RemoveNotification(TCustomHidNotifyObject *obj)
{
    std::lock_guard lock(notifyLock);
    std::erase(NotifyObjects, obj);
}

bool TGlobalHidController::HasNotification(TCustomHidNotifyObject *obj)
{
    std::lock_guard lock(notifyLock);
    return std::find(NotifyObjects.begin(), NotifyObjects.end(), obj) != NotifyObjects.end();
}

size_t TGlobalHidController::NotificationCount()
{
    std::lock_guard lock(notifyLock);
    return NotifyObjects.size();
}

void TGlobalHidController::FireDeviceChange()
{
    if (OnDeviceChange)
        OnDeviceChange();
}

// ---------------------------------------------------------------------------------------------
// TCustomHidNotifyObject

TCustomHidNotifyObject::~TCustomHidNotifyObject() { StopHidNotification(); }

void TCustomHidNotifyObject::HidEnumerated(THidDevice *, int) {}
void TCustomHidNotifyObject::HidArrived(THidDevice *) {}
void TCustomHidNotifyObject::HidDevicesChanged() {}
void TCustomHidNotifyObject::HidDataReceived(THidDevice *, uint8_t, const uint8_t *, uint16_t) {}
void TCustomHidNotifyObject::HidUnplugged(THidDevice *) {}
void TCustomHidNotifyObject::HidRemoved(THidDevice *) {}

void TCustomHidNotifyObject::EnumerateDevice()
{
    TGlobalHidController *controller = HidController();
    auto alive = controller->AliveToken();
    // Restored rather than cleared, so that an enumeration nested in a hook leaves the outer one
    // addressed to its own requestor.
    TCustomHidNotifyObject *outer = controller->fEnumeraterequestor;
    controller->fEnumeraterequestor = this;
    try {
        controller->Enumerate();
    } catch (...) {
        if (*alive)
            controller->fEnumeraterequestor = outer;
        throw;
    }
    if (*alive)
        controller->fEnumeraterequestor = outer;
}

bool TCustomHidNotifyObject::StartHidNotification()
{
    HidController()->AddNotification(this);
    return true;
}

bool TCustomHidNotifyObject::StopHidNotification()
{
    // Only the controller's own thread frees it, and that is this thread: it cannot go meanwhile.
    if (TGlobalHidController *controller = ExistingHidController()) {
        controller->RemoveNotification(this);
        if (controller->NotificationCount() == 0)
            FreeHidController();
    }
    return true;
}

void TCustomHidNotifyObject::FireDeviceChange() { HidController()->FireDeviceChange(); }
