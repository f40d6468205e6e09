#include "drivers/lsu20/GlobalHidController.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <new>
#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

std::mutex g_controllerLock; // guards g_controllers, every thread's slot and the clients' fController

// A controller and the slot of the thread it belongs to; the slot is null once that thread ended.
// Threads are told apart by their slots, not by their ids: a thread that starts after another
// ended may get its id, and must not get its controller, whose window went with that thread.
struct TRegistered {
    TGlobalHidController *controller;
    TGlobalHidController **slot;
};
std::vector<TRegistered> g_controllers;

// The calling thread's controller; when the thread ends, its controller (if any) is left to its
// clients, and no thread takes it any more.
struct TThreadSlot {
    TGlobalHidController *controller = nullptr;
    ~TThreadSlot()
    {
        std::lock_guard lock(g_controllerLock);
        for (TRegistered &r : g_controllers)
            if (r.slot == &controller)
                r.slot = nullptr;
    }
};
thread_local TThreadSlot t_slot;

// Takes controller out of the registry (clearing its thread's slot); with g_controllerLock held.
void UnregisterLocked(TGlobalHidController *controller)
{
    std::erase_if(g_controllers, [&](const TRegistered &r) {
        if (r.controller != controller)
            return false;
        if (r.slot != nullptr)
            *r.slot = nullptr;
        return true;
    });
}

#if !defined(_WIN32)
// In a child made by fork the parent's controllers are dead (their windows, watches and read
// threads are the parent's): the forking thread gets a controller of its own when it asks, and
// the parent's are neither used nor freed. The registry and its lock start afresh, leaving the
// parent's as they were.
void ForgetParentControllers()
{
    new (&g_controllerLock) std::mutex;
    new (&g_controllers) std::vector<TRegistered>;
    t_slot.controller = nullptr;
}

[[maybe_unused]] const int g_forkHandler = ::pthread_atfork(nullptr, nullptr, ForgetParentControllers);
#endif

// Frees controllers still alive when the library unloads.
struct ControllersAtUnload {
    ~ControllersAtUnload() { FreeHidControllers(); }
} g_controllersAtUnload;

} // namespace

TGlobalHidController *HidController()
{
    std::lock_guard lock(g_controllerLock);
    if (t_slot.controller != nullptr)
        return t_slot.controller;
    auto created = std::make_unique<TGlobalHidController>(nullptr);
    g_controllers.push_back({created.get(), &t_slot.controller});
    t_slot.controller = created.get();
    return created.release();
}

TGlobalHidController *ExistingHidController()
{
    std::lock_guard lock(g_controllerLock);
    return t_slot.controller;
}

void FreeHidControllers()
{
    std::vector<TRegistered> doomed;
    {
        std::lock_guard lock(g_controllerLock);
        doomed.swap(g_controllers);
        for (TRegistered &r : doomed)
            if (r.slot != nullptr)
                *r.slot = nullptr;
    }
    for (TRegistered &r : doomed)
        delete r.controller;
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

TGlobalHidController *TCustomHidNotifyObject::Controller()
{
    {
        std::lock_guard lock(g_controllerLock);
        if (fController != nullptr)
            return fController;
    }
    return HidController();
}

TGlobalHidController *TCustomHidNotifyObject::JoinedController() const
{
    std::lock_guard lock(g_controllerLock);
    return fController;
}

void TCustomHidNotifyObject::EnumerateDevice()
{
    TGlobalHidController *controller = Controller();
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
    TGlobalHidController *controller = HidController();
    if (TGlobalHidController *joined = JoinedController(); joined != nullptr && joined != controller)
        StopHidNotification();
    // Under the registry lock, so that no thread frees the controller between joining and being
    // counted in its list.
    std::lock_guard lock(g_controllerLock);
    controller->AddNotification(this);
    fController = controller;
    return true;
}

bool TCustomHidNotifyObject::StopHidNotification()
{
    TGlobalHidController *doomed = nullptr;
    {
        std::lock_guard lock(g_controllerLock);
        TGlobalHidController *controller = fController;
        fController = nullptr;
        if (controller == nullptr)
            return true;
        controller->RemoveNotification(this);
        if (controller->NotificationCount() == 0) {
            UnregisterLocked(controller);
            doomed = controller;
        }
    }
    // Out of the lock: freeing waits for the controller's read threads to end.
    delete doomed;
    return true;
}

void TCustomHidNotifyObject::FireDeviceChange() { Controller()->FireDeviceChange(); }
