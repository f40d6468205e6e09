// The HID device controllers of the process, one per thread that uses one, each fanning its HID
// events out to a list of client objects; and the base class of those clients with one virtual
// hook per event.
//
// A thread's controller is created on its first use there (a client starting notification, asking
// for an enumeration or firing a device change); it receives every event but the input reports on
// that thread (see THidDeviceController), so a client is used on the thread where it started
// notification, and readers started on different threads each get their events on their own
// thread. Input reports reach HidDataReceived on the device's read thread. A controller is freed
// when its last client stops notification (on its thread, or on any thread once that thread has
// ended), and when the library unloads if it still exists. Controllers of different threads
// share nothing: two of them may list the same device, which is why readers reserve the device
// they take in the table every reader shares (SharedDeviceTable.h).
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

// The calling thread's controller, created (without owner) when the thread has none.
TGlobalHidController *HidController();
// The calling thread's controller, or null: does not create one.
TGlobalHidController *ExistingHidController();
// Frees every controller of the process. Not from a read thread.
void FreeHidControllers();

// A client of a HID controller. Every hook does nothing here.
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

    // Joins the list of the calling thread's controller (leaving the one it joined on another
    // thread before, if any); true.
    bool StartHidNotification();
    // Leaves the list of the controller it joined, freeing that controller when its list is then
    // empty; true.
    bool StopHidNotification();
    // Fires the device change of its controller.
    void FireDeviceChange();

protected:
    // The controller it joined; else the calling thread's (created when there is none).
    TGlobalHidController *Controller();
    // The controller it joined, or null.
    TGlobalHidController *JoinedController() const;

private:
    // Set and cleared under the controllers' registry lock, on the client's own thread (or once
    // that thread has ended).
    TGlobalHidController *fController = nullptr;
};
