// The HID layer on its virtual backend, end to end with real sockets, real inotify and real read
// threads: listing, arrival after start, removal and unplug, input and output reports, malformed
// reports, connections the device drops; the .hid description format and report descriptors; and
// the process-wide controller's fan-out to its clients.
#include "drivers/lsu20/GlobalHidController.h"
#include "platform/Exceptions.h"
#include "support/Pump.h"
#include "support/VirtualHid.h"
#include "transport/hid/HidController.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using tbtest::FakeHidDevice;
using tbtest::PumpUntil;
using tbtest::TempDir;

TEST(HidDescription, KeyValueFilesParseOrAreRefusedWithAReason)
{
    struct Case {
        const char *text;
        bool ok;
        const char *product;
        uint32_t id;
        uint16_t vid, pid;
    } cases[] = {
        {"product=Tolva LSU-10 USB Badge Reader\nid=42\nvid=0x1d6b\npid=0x0104\n", true,
         "Tolva LSU-10 USB Badge Reader", 42, 0x1d6b, 0x0104},
        {"# a comment\n\n id = 7 \r\nproduct= Keypad \nother=x\n", true, "Keypad", 7, 0, 0},
        {"product=\nid=4294967295\n", true, "", 4294967295u, 0, 0},
        {"product=P\n", false, "", 0, 0, 0},                // no id
        {"id=3\n", false, "", 0, 0, 0},                     // no product
        {"product=P\nid=0\n", false, "", 0, 0, 0},          // id must be nonzero
        {"product=P\nid=4294967296\n", false, "", 0, 0, 0}, // 33 bits
        {"product=P\nid=-5\n", false, "", 0, 0, 0},
        {"product=P\nid=12ab\n", false, "", 0, 0, 0},
        {"product=P\nid=1\nvid=1d6b\n", false, "", 0, 0, 0},    // no 0x
        {"product=P\nid=1\npid=0x10000\n", false, "", 0, 0, 0}, // above 16 bits
        {"product=P\nid=1\njunk line\n", false, "", 0, 0, 0},
    };
    for (const auto &c : cases) {
        THidDeviceInfo info;
        std::string error;
        EXPECT_EQ(ParseVirtualHidFile(c.text, info, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(info.ProductName, c.product);
            EXPECT_EQ(info.DeviceID, c.id);
            EXPECT_EQ(info.VendorID, c.vid);
            EXPECT_EQ(info.ProductID, c.pid);
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(HidDescriptor, ReportIdItemsAreFoundWhateverTheItemsAround)
{
    const std::vector<uint8_t> plain = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
                                        0x00, 0x75, 0x08, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02, 0xC0};
    const std::vector<uint8_t> numbered = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x01, 0xC0};
    // A long item whose data holds 0x85 must be skipped whole; a 4-byte item likewise.
    const std::vector<uint8_t> longItem = {0xFE, 0x02, 0x10, 0x85, 0x01, 0x27, 0x85, 0x85, 0x85, 0x85, 0xC0};
    const std::vector<uint8_t> truncated = {0x06, 0x00};
    EXPECT_FALSE(HidDescriptorUsesReportIds(plain.data(), plain.size()));
    EXPECT_TRUE(HidDescriptorUsesReportIds(numbered.data(), numbered.size()));
    EXPECT_FALSE(HidDescriptorUsesReportIds(longItem.data(), longItem.size()));
    EXPECT_FALSE(HidDescriptorUsesReportIds(truncated.data(), truncated.size()));
    EXPECT_FALSE(HidDescriptorUsesReportIds(nullptr, 0));
}

// Records every event of a controller; data events come from read threads.
struct Events {
    std::vector<std::string> log; // "arrival NAME", "removal NAME", "unplug NAME", "change"
    std::mutex lock;
    struct Report {
        std::string device;
        uint8_t id;
        std::vector<uint8_t> data;
        std::thread::id thread;
    };
    std::vector<Report> reports;
    int dataErrors = 0;

    explicit Events(THidDeviceController &c)
    {
        auto name = [](THidDevice *d) { return d->DevicePath().substr(d->DevicePath().rfind('/') + 1); };
        c.OnArrival = [this, name](THidDevice *d) { log.push_back("arrival " + name(d)); };
        c.OnRemoval = [this, name](THidDevice *d) {
            log.push_back("removal " + name(d) + (d->IsPluggedIn() ? " (still plugged?)" : ""));
        };
        c.OnDeviceUnplug = [this, name](THidDevice *d) { log.push_back("unplug " + name(d)); };
        c.OnDeviceChange = [this] { log.push_back("change"); };
        c.OnDeviceData = [this, name](THidDevice *d, uint8_t id, const uint8_t *data, uint16_t size) {
            std::lock_guard g(lock);
            reports.push_back({name(d), id, std::vector<uint8_t>(data, data + size), std::this_thread::get_id()});
        };
        c.OnDeviceDataError = [this](THidDevice *, int) {
            std::lock_guard g(lock);
            ++dataErrors;
        };
    }
    size_t ReportCount()
    {
        std::lock_guard g(lock);
        return reports.size();
    }
    int DataErrors()
    {
        std::lock_guard g(lock);
        return dataErrors;
    }
    bool Logged(const std::string &line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
};

int IndexOf(THidDeviceController &c, const std::string &key)
{
    for (int i = 0; i < c.Count(); ++i)
        if (c.Items(i)->Info().Key == key)
            return i;
    return -1;
}

TEST(HidVirtual, DevicesAreListedArriveLeaveAndCarryReportsBothWays)
{
    TempDir dir;
    FakeHidDevice a(dir.Path(), "a", "Reader A", 11);
    a.Plug();
    THidDeviceController controller(nullptr, NewVirtualHidBackend(dir.Path()));
    Events ev(controller);

    // Listed at start, with what its description says; nothing raised for it.
    ASSERT_EQ(controller.Count(), 1);
    THidDevice *listed = controller.Items(0);
    EXPECT_EQ(listed->ProductName(), "Reader A");
    EXPECT_EQ(listed->DeviceID(), 11u);
    EXPECT_EQ(listed->VendorID(), 0x1d6b);
    EXPECT_EQ(listed->ProductID(), 0x0104);
    EXPECT_EQ(listed->DevicePath(), dir.Path() + "/a.sock");
    std::vector<std::pair<std::string, int>> visited;
    controller.OnEnumerate = [&](THidDevice *d, int index) {
        visited.emplace_back(d->ProductName(), index);
        return true;
    };
    EXPECT_EQ(controller.Enumerate(), 1);
    EXPECT_EQ(visited, (std::vector<std::pair<std::string, int>>{{"Reader A", 0}}));

    // A device plugged in later arrives through the directory watch.
    FakeHidDevice b(dir.Path(), "b", "Reader B", 22);
    b.Plug();
    ASSERT_TRUE(PumpUntil([&] { return ev.Logged("change"); }));
    EXPECT_EQ(ev.log, (std::vector<std::string>{"arrival b.sock", "change"}));
    ASSERT_EQ(controller.Count(), 2);

    // Check-out connects; input reports arrive on a read thread, output reports reach the device.
    THidDevice *held = nullptr;
    ASSERT_TRUE(controller.CheckOutByIndex(held, IndexOf(controller, "a"))) << controller.LastError();
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->IsCheckedOut());
    THidDevice *again = nullptr;
    EXPECT_FALSE(controller.CheckOutByIndex(again, IndexOf(controller, "a")));
    EXPECT_EQ(again, nullptr);
    ASSERT_TRUE(a.Accept());
    a.Send({0x00, 1, 2, 3});
    a.Send({0x05, 9});
    a.Send({}); // not even a report id: dropped as malformed
    a.Send({0x00, 4});
    ASSERT_TRUE(PumpUntil([&] { return ev.ReportCount() == 3; }));
    {
        std::lock_guard g(ev.lock);
        EXPECT_EQ(ev.reports[0].id, 0);
        EXPECT_EQ(ev.reports[0].data, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(ev.reports[1].id, 5);
        EXPECT_EQ(ev.reports[1].data, (std::vector<uint8_t>{9}));
        EXPECT_EQ(ev.reports[2].data, (std::vector<uint8_t>{4}));
        EXPECT_NE(ev.reports[0].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(ev.DataErrors(), 1);
    const uint8_t poll[3] = {0x00, 0x30, 0x30};
    EXPECT_TRUE(held->WriteFile(poll, sizeof poll));
    EXPECT_TRUE(held->WriteFile(poll, 1));
    std::vector<uint8_t> out;
    ASSERT_TRUE(a.Receive(out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0x30, 0x30}));
    ASSERT_TRUE(a.Receive(out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x00}));

    // Unplugging the held device: unplug and removal, then the change; it stays usable until
    // checked in. The other device leaves with a removal only.
    ev.log.clear();
    a.Unplug();
    ASSERT_TRUE(PumpUntil([&] { return ev.Logged("change"); }));
    EXPECT_EQ(ev.log, (std::vector<std::string>{"unplug a.sock", "removal a.sock", "change"}));
    EXPECT_FALSE(held->IsPluggedIn());
    EXPECT_FALSE(held->WriteFile(poll, sizeof poll)); // its connection is gone
    controller.CheckIn(held);
    EXPECT_EQ(held, nullptr);
    ev.log.clear();
    b.Unplug();
    ASSERT_TRUE(PumpUntil([&] { return ev.Logged("change"); }));
    EXPECT_EQ(ev.log, (std::vector<std::string>{"removal b.sock", "change"}));
    EXPECT_EQ(controller.Count(), 0);
}

TEST(HidVirtual, CheckInClosesTheConnectionAndADeviceThatCannotBeOpenedIsRefused)
{
    TempDir dir;
    FakeHidDevice a(dir.Path(), "a", "Reader A", 11);
    a.Plug();
    THidDeviceController controller(nullptr, NewVirtualHidBackend(dir.Path()));
    Events ev(controller);
    THidDevice *held = nullptr;
    ASSERT_TRUE(controller.CheckOutByIndex(held, 0));
    ASSERT_TRUE(a.Accept());
    controller.CheckIn(held);
    EXPECT_TRUE(a.HostClosed());
    EXPECT_FALSE(controller.Items(0)->IsCheckedOut());
    EXPECT_FALSE(controller.Items(0)->WriteFile("\0", 1));

    // A description without a listening socket: listed, but it cannot be checked out.
    FakeHidDevice ghost(dir.Path(), "ghost", "Ghost", 33);
    ghost.WriteDescription("product=Ghost\nid=33\n");
    ASSERT_TRUE(PumpUntil([&] { return controller.Count() == 2; }));
    EXPECT_FALSE(controller.CheckOutByIndex(held, IndexOf(controller, "ghost")));
    EXPECT_NE(controller.LastError().find("ghost.sock"), std::string::npos) << controller.LastError();
    EXPECT_FALSE(controller.CheckOutByIndex(held, 7));
    EXPECT_FALSE(controller.CheckOutByIndex(held, -1));

    // A description that does not parse is no device; fixing it makes the device arrive.
    ev.log.clear();
    FakeHidDevice bad(dir.Path(), "bad", "Bad", 44);
    bad.WriteDescription("product=Bad\nid=zero\n");
    bad.WriteDescription("product=Bad\nid=44\n");
    ASSERT_TRUE(PumpUntil([&] { return ev.Logged("arrival bad.sock"); }));
    EXPECT_EQ(controller.Count(), 3);
}

TEST(HidVirtual, ADeviceThatDropsTheConnectionIsUnpluggedUntilItsDescriptionIsWrittenAgain)
{
    TempDir dir;
    FakeHidDevice a(dir.Path(), "a", "Reader A", 11);
    a.Plug();
    THidDeviceController controller(nullptr, NewVirtualHidBackend(dir.Path()));
    Events ev(controller);
    THidDevice *held = nullptr;
    ASSERT_TRUE(controller.CheckOutByIndex(held, 0));
    ASSERT_TRUE(a.Accept());
    a.Disconnect();
    ASSERT_TRUE(PumpUntil([&] { return ev.Logged("change"); }));
    EXPECT_EQ(ev.log, (std::vector<std::string>{"unplug a.sock", "removal a.sock", "change"}));
    EXPECT_EQ(controller.Count(), 0) << "its description still exists, but it is not taken back at once";
    controller.CheckIn(held);

    // A rescan alone does not bring it back; a new description does.
    controller.DeviceChange();
    EXPECT_EQ(controller.Count(), 0);
    ev.log.clear();
    a.WriteDescription("product=Reader A\nid=11\n");
    ASSERT_TRUE(PumpUntil([&] { return ev.Logged("change"); }));
    EXPECT_EQ(ev.log, (std::vector<std::string>{"arrival a.sock", "change"}));
    ASSERT_TRUE(controller.CheckOutByIndex(held, 0));
    ASSERT_TRUE(a.Accept());
    a.Send({0x00, 7});
    ASSERT_TRUE(PumpUntil([&] { return ev.ReportCount() == 1; }));
}

TEST(HidVirtual, HostileEntriesAreLeftOutOrRefusedAtOnceAndNothingLeaks)
{
    TempDir dir;
    tbtest::MakeHostileDescriptions(dir.Path());
    tbtest::NonAcceptingDevice stuck(dir.Path(), "stuck", "Stuck", 21);
    FakeHidDevice good(dir.Path(), "zgood", "Good", 22);
    good.Plug();
    (void)MsgQueueFd(); // the thread's queue keeps its descriptors: counted from after they exist
    const auto descriptors = tbtest::OpenDescriptors();
    {
        THidDeviceController controller(nullptr, NewVirtualHidBackend(dir.Path()));
        Events ev(controller);
        // The FIFO, the endless and the huge file, the description others may write: no device.
        ASSERT_EQ(controller.Count(), 2);
        EXPECT_EQ(controller.Items(0)->Info().Key, "stuck");
        EXPECT_EQ(controller.Items(1)->Info().Key, "zgood");
        EXPECT_EQ(controller.Backend().Problem(), "");

        THidDevice *held = nullptr;
        EXPECT_FALSE(controller.CheckOutByIndex(held, 0)) << "a device that does not accept is refused at once";
        EXPECT_NE(controller.LastError().find("does not accept"), std::string::npos) << controller.LastError();
        ASSERT_TRUE(controller.CheckOutByIndex(held, 1));
        ASSERT_TRUE(good.Accept());
        good.Send({0x00, 5});
        ASSERT_TRUE(PumpUntil([&] { return ev.ReportCount() == 1; }));

        // Scans keep working (a FIFO once froze them), and devices added later are seen.
        FakeHidDevice late(dir.Path(), "late", "Late", 23);
        late.Plug();
        ASSERT_TRUE(PumpUntil([&] { return ev.Logged("arrival late.sock"); }));
        for (int i = 0; i < 20; ++i)
            controller.DeviceChange();
        EXPECT_EQ(controller.Count(), 3);
        controller.CheckIn(held);
        good.Disconnect();
    }
    // A released read thread drops its close event when it ends, which may be just after the check-in.
    PumpUntil([&] { return tbtest::OpenDescriptors() == descriptors; });
    EXPECT_EQ(tbtest::OpenDescriptors(), descriptors) << "every descriptor of the scans and refusals closed";
}

TEST(HidVirtual, ADirectoryOthersMayWriteIsRefusedUntilMended)
{
    TempDir dir;
    FakeHidDevice a(dir.Path(), "a", "Reader A", 11);
    a.Plug();
    for (mode_t mode : {0777, 01777, 0702}) {
        ASSERT_EQ(::chmod(dir.Path().c_str(), mode), 0);
        THidDeviceController controller(nullptr, NewVirtualHidBackend(dir.Path()));
        EXPECT_EQ(controller.Count(), 0) << std::oct << mode;
        EXPECT_NE(controller.Backend().Problem().find("not writable by others"), std::string::npos)
            << controller.Backend().Problem();
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        controller.DeviceChange();
        EXPECT_EQ(controller.Count(), 1) << "mended: the next scan lists the device";
        EXPECT_EQ(controller.Backend().Problem(), "");
    }
}

TEST(HidVirtual, ADirectoryOrDescriptionOfAnotherUserIsRefused)
{
    if (!tbtest::CanGiveAway())
        GTEST_SKIP() << "needs root to give a file to another user";
    TempDir dir;
    FakeHidDevice a(dir.Path(), "a", "Reader A", 11), b(dir.Path(), "b", "Reader B", 12);
    a.Plug();
    b.Plug();
    ASSERT_EQ(::chown(b.FilePath().c_str(), tbtest::kNobody, tbtest::kNobody), 0);
    THidDeviceController controller(nullptr, NewVirtualHidBackend(dir.Path()));
    ASSERT_EQ(controller.Count(), 1);
    EXPECT_EQ(controller.Items(0)->Info().Key, "a");

    ASSERT_EQ(::chown(dir.Path().c_str(), tbtest::kNobody, tbtest::kNobody), 0);
    controller.DeviceChange();
    EXPECT_EQ(controller.Count(), 0);
    EXPECT_NE(controller.Backend().Problem().find("owner 65534"), std::string::npos) << controller.Backend().Problem();
    ASSERT_EQ(::chown(dir.Path().c_str(), 0, 0), 0);
}

TEST(HidHidraw, TheKernelsDevicesAreListedWithoutError)
{
    // This machine may have no HID devices; the listing and its monitor must work all the same.
    ::unsetenv("TOLVABADGE_HIDSIM");
    auto backend = NewHidBackend();
    EXPECT_EQ(backend->Name(), "hidraw");
    THidDeviceController controller(nullptr, std::move(backend));
    for (int i = 0; i < controller.Count(); ++i) {
        EXPECT_NE(controller.Items(i)->DeviceID(), 0u);
        EXPECT_EQ(controller.Items(i)->DevicePath().rfind("/dev/", 0), 0u);
    }
    const int before = controller.Count();
    controller.DeviceChange();
    EXPECT_EQ(controller.Count(), before);
}

// A client that records its hooks; optionally stops notification from inside one.
struct Client : TCustomHidNotifyObject {
    std::string name;
    std::vector<std::string> *log;
    std::mutex dataLock;
    int reports = 0;
    bool stopOnArrival = false;
    Client(std::string n, std::vector<std::string> *l) : name(std::move(n)), log(l) {}
    ~Client() override { StopHidNotification(); }
    void HidEnumerated(THidDevice *d, int index) override
    {
        log->push_back(name + " enumerated " + d->ProductName() + " " + std::to_string(index));
    }
    void HidArrived(THidDevice *d) override
    {
        log->push_back(name + " arrived " + d->ProductName());
        if (stopOnArrival)
            StopHidNotification();
    }
    void HidDevicesChanged() override { log->push_back(name + " changed"); }
    void HidRemoved(THidDevice *d) override { log->push_back(name + " removed " + d->ProductName()); }
    void HidUnplugged(THidDevice *d) override { log->push_back(name + " unplugged " + d->ProductName()); }
    void HidDataReceived(THidDevice *, uint8_t, const uint8_t *, uint16_t) override
    {
        std::lock_guard g(dataLock);
        ++reports;
    }
    int Reports()
    {
        std::lock_guard g(dataLock);
        return reports;
    }
};

TEST(GlobalHidController, EventsFanOutToClientsInOrderAndTheLastClientFreesTheController)
{
    TempDir dir;
    ::setenv("TOLVABADGE_HIDSIM", dir.Path().c_str(), 1);
    FakeHidDevice a(dir.Path(), "a", "Reader A", 11);
    a.Plug();
    std::vector<std::string> log;
    {
        Client first("first", &log), second("second", &log);
        EXPECT_EQ(ExistingHidController(), nullptr);
        first.StartHidNotification();
        second.StartHidNotification();
        second.StartHidNotification(); // at most once in the list
        ASSERT_NE(ExistingHidController(), nullptr);
        EXPECT_EQ(HidController()->NotificationCount(), 2u);
        // Another thread gets a controller of its own, which raises that thread's events there
        // and goes with the thread's last client.
        TGlobalHidController *mine = HidController();
        std::thread([&] {
            std::vector<std::string> otherLog;
            Client third("third", &otherLog);
            third.StartHidNotification();
            ASSERT_NE(ExistingHidController(), nullptr);
            EXPECT_NE(ExistingHidController(), mine);
            EXPECT_TRUE(ExistingHidController()->IsOwnerThread());
            EXPECT_EQ(ExistingHidController()->NotificationCount(), 1u);
            third.EnumerateDevice();
            EXPECT_EQ(otherLog, (std::vector<std::string>{"third enumerated Reader A 0"}));
            third.StopHidNotification();
            EXPECT_EQ(ExistingHidController(), nullptr);
        }).join();
        EXPECT_EQ(HidController(), mine);
        EXPECT_EQ(mine->NotificationCount(), 2u);

        // An enumeration asked for by one client reaches that client alone.
        second.EnumerateDevice();
        EXPECT_EQ(log, (std::vector<std::string>{"second enumerated Reader A 0"}));

        // Arrivals reach every client in registration order; a client that leaves inside its hook
        // gets nothing more, the others go on.
        log.clear();
        first.stopOnArrival = true;
        FakeHidDevice b(dir.Path(), "b", "Reader B", 22);
        b.Plug();
        ASSERT_TRUE(PumpUntil([&] { return !log.empty() && log.back() == "second changed"; }));
        EXPECT_EQ(log,
                  (std::vector<std::string>{"first arrived Reader B", "second arrived Reader B", "second changed"}));
        EXPECT_FALSE(HidController()->HasNotification(&first));

        // Reports of a device held through the process's controller reach the clients.
        THidDevice *held = nullptr;
        ASSERT_TRUE(HidController()->CheckOutByIndex(held, 0));
        ASSERT_TRUE(a.Accept());
        a.Send({0x00, 1});
        ASSERT_TRUE(PumpUntil([&] { return second.Reports() == 1; }));
        EXPECT_EQ(first.Reports(), 0);

        // Unplugged while held: the unplug and the removal, then the change.
        log.clear();
        a.Unplug();
        ASSERT_TRUE(PumpUntil([&] { return !log.empty() && log.back() == "second changed"; }));
        EXPECT_EQ(log,
                  (std::vector<std::string>{"second unplugged Reader A", "second removed Reader A", "second changed"}));
        HidController()->CheckIn(held);

        // Firing a device change reaches every client even without a change.
        log.clear();
        second.FireDeviceChange();
        EXPECT_EQ(log, (std::vector<std::string>{"second changed"}));

        second.StopHidNotification();
        EXPECT_EQ(ExistingHidController(), nullptr) << "the last client to stop frees the controller";
    }
    ::unsetenv("TOLVABADGE_HIDSIM");
}

} // namespace
