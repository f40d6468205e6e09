// One HID device controller for the whole process, fanning every HID event out to a list of client
// objects, and the base class of those clients with one virtual hook per event.
//
// The controller is created on first use (a client starting notification, asking for an
// enumeration or firing a device change) on the calling thread, which then receives every event
// but the input reports (see THidDeviceController): clients are used on that thread. Input reports
// reach HidDataReceived on the device's read thread. It is freed when the last client stops
// notification, and when the library unloads if it still exists.
#pragma once
#include "transport/hid/HidController.h"

#include <cstdint>
#include <mutex>
#include <vector>

class TCustomHidNotifyObject;

class TGlobalHidController : public THidDeviceController {
public:
    // Installs the seven event handlers; backend as THidDeviceController's.
    explicit TGlobalHidController(tb::TComponent *owner, std::unique_ptr<THidBackend> backend = nullptr);
    // Ends the read threads, then forgets the clients (they are not freed).
    ~TGlobalHidController() override;

    // Appends obj unless it is in the list already.
    void AddNotification(TCustomHidNotifyObject *obj);
    // Removes obj if present. Once it returns, no read thread is inside one of obj's hooks (a
    // report being delivered to obj is waited for), unless the caller is that read thread.
    void RemoveNotification(TCustomHidNotifyObject *obj);
    bool HasNotification(TCustomHidNotifyObject *obj);
    size_t NotificationCount();
    // Raises OnDeviceChange, which reaches every client's HidDevicesChanged.
    void FireDeviceChange();

private:
    friend class TCustomHidNotifyObject;
    // Calls hook for every client, in list order, skipping clients removed meanwhile. holdLock:
    // keep the list locked throughout (the read threads: a client cannot go while it is called).
    template <class Hook>
    void ForEachClient(Hook hook, bool holdLock);

    // Registered clients, in registration order, each at most once; not owned. Guarded by
    // notifyLock, which a read thread holds while it delivers a report.
    std::vector<TCustomHidNotifyObject *> NotifyObjects;
    std::recursive_mutex notifyLock;
    // The client that asked for the enumeration now running; none outside an enumeration.
    TCustomHidNotifyObject *fEnumeraterequestor = nullptr;
};

// The process's controller, created (without owner) when there is none. Raises tb::Exception on
// a thread other than the one that created the existing controller: its events would reach the
// clients on the wrong thread.
TGlobalHidController *HidController();
// Frees the process's controller, if any, and clears the reference. Not from a read thread.
void FreeHidController();
// The process's controller, or null: does not create one.
TGlobalHidController *ExistingHidController();

// A client of the process's controller. Every hook does nothing here.
class TCustomHidNotifyObject {
public:
    TCustomHidNotifyObject() = default;
    // Stops notification. A derived class whose hooks use its own members stops notification in
    // its own destructor, before those members go (a read thread may be delivering a report).
    virtual ~TCustomHidNotifyObject();
    TCustomHidNotifyObject(const TCustomHidNotifyObject &) = delete;
    TCustomHidNotifyObject &operator=(const TCustomHidNotifyObject &) = delete;

    // An enumeration visits a plugged-in device.
    virtual void HidEnumerated(THidDevice *device, int index);
    // The controller reports a new device.
    virtual void HidArrived(THidDevice *device);
    // The controller's device set changed.
    virtual void HidDevicesChanged();
    // An input report arrived (on the device's read thread): report id, data, size without the id.
    virtual void HidDataReceived(THidDevice *device, uint8_t reportId, const uint8_t *data, uint16_t size);
    // A checked-out device was unplugged.
    virtual void HidUnplugged(THidDevice *device);
    // A device left the controller's list.
    virtual void HidRemoved(THidDevice *device);
    // Enumerates the devices for this object alone: only its HidEnumerated sees them.
    virtual void EnumerateDevice();

    // Obtains the controller and joins its list; true.
    bool StartHidNotification();
    // Leaves the controller's list, freeing the controller when the list is then empty; true.
    bool StopHidNotification();
    // Obtains the controller and fires its device change.
    void FireDeviceChange();
};
