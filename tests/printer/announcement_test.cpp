// Nothing of the printing system is announced over DNS-SD. A real avahi-daemon on a private system
// bus, inside a network namespace of this test's own with a veth pair (avahi never publishes on
// loopback), lists what avahi-publish announces and nothing of the running service.
// This binary holds this one test: its process stays in the namespaces it enters.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "printer/ipp_request.h"
#include "printer/service_fixture.h"

namespace {

using namespace printer_test;

constexpr const char* kAvahiConf =
    "[server]\n"
    "host-name=announce-rig\n"
    "use-ipv4=yes\n"
    "use-ipv6=no\n"
    "allow-interfaces=rig0\n"
    "enable-dbus=yes\n"
    "[wide-area]\n"
    "enable-wide-area=no\n"
    "[publish]\n"
    "publish-hinfo=no\n"
    "publish-workstation=no\n";

// What an earlier run left: DNS-SD names for the system and for a queue made by Create-Printer
// into the queue folder at DEVICE_URI, which the loader restores.
std::string EarlierState(const std::string& device_uri) {
  return "DNSSDName Sign Myself (Inkora)\n"
         "NextPrinterID 4\n"
         "<Printer did=\"MFG:Inkora;MDL:Tavrin;\" driver=\"pwg_common-300dpi-600dpi-srgb_8\" id=\"3\" "
         "name=\"Restored (Inkora)\" uri=\"" +
         device_uri +
         "\">\n"
         "DNSSDName Restored (Inkora)\n"
         "Location Shelf\n"
         "</Printer>\n";
}

class Announcement : public Service {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
      GTEST_SKIP() << "this machine cannot make network and mount namespaces here: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    // avahi-daemon keeps its pid file and socket in /run/avahi-daemon: a /run of this test's own.
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    fs::create_directories("/run/avahi-daemon");
    const std::vector<std::vector<std::string>> network = {
        {"link", "set", "lo", "up"},
        {"link", "add", "rig0", "type", "veth", "peer", "name", "rig1"},
        {"addr", "add", "10.213.0.1/24", "dev", "rig0"},
        {"addr", "add", "10.213.0.2/24", "dev", "rig1"},
        {"link", "set", "rig0", "up"},
        {"link", "set", "rig1", "up"},
    };
    for (const auto& args : network) {
      std::vector<std::string> argv{"/usr/sbin/ip"};
      argv.insert(argv.end(), args.begin(), args.end());
      CommandResult r = RunCommand(argv);
      ASSERT_EQ(r.exit_code, 0) << testing::PrintToString(argv) << ": " << r.output;
    }

    const fs::path bus = dir_.path() / "bus";
    bus_env_ = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + bus.string()}};
    WriteFile(dir_.path() / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <listen>unix:path=" + bus.string() + "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
              "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n");
    WriteFile(dir_.path() / "avahi.conf", kAvahiConf);
    bus_daemon_ = Daemon("/usr/bin/dbus-daemon --config-file=bus.conf --nofork --nopidfile --nosyslog", "bus.log");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(bus) || bus_daemon_->Exited(); }, 10000) && !bus_daemon_->Exited())
        << ReadTextFile(dir_.path() / "bus.log");
    avahi_daemon_ = Daemon("/usr/sbin/avahi-daemon -f avahi.conf --no-chroot --no-drop-root --no-rlimits --no-proc-title",
                           "avahi.log");
    ASSERT_TRUE(WaitFor([&] { return AvahiLog().find("Server startup complete.") != std::string::npos ||
                                     avahi_daemon_->Exited(); },
                        15000) &&
                !avahi_daemon_->Exited())
        << AvahiLog();
  }

  void TearDown() override {
    Service::TearDown();
    publisher_.reset();
    avahi_daemon_.reset();
    bus_daemon_.reset();
  }

  // COMMAND run by the shell in the test's folder, on the private bus, its output in LOG there.
  std::unique_ptr<ChildProcess> Daemon(const std::string& command, const std::string& log) {
    return std::make_unique<ChildProcess>("/bin/sh", bus_env_, dir_.path(), std::nullopt,
                                          std::vector<std::string>{"-c", "exec " + command + " >" + log + " 2>&1"});
  }
  std::string AvahiLog() const { return ReadTextFile(dir_.path() / "avahi.log"); }

  // Every service avahi knows of, resolved, one per line ("=;interface;protocol;name;type;...").
  std::string Browse() {
    return RunCommand({"/usr/bin/avahi-browse", "-a", "-t", "-r", "-p"}, 20000, bus_env_).output;
  }

  Env bus_env_;
  std::unique_ptr<ChildProcess> bus_daemon_, avahi_daemon_, publisher_;
};

TEST_F(Announcement, NothingOfThePrintingSystemIsAnnounced) {
  fs::create_directories(StateFile().parent_path());
  const std::string device_uri = "file://" + (out() / "sign-myself").string() + "?ext=pdf";
  WriteFile(StateFile(), EarlierState(device_uri));
  Start(bus_env_);
  EXPECT_TRUE(WaitLog("Not announced on the network (DNS-SD): the system and its queues listen on the loopback "
                      "addresses only."))
      << Log();
  ASSERT_EQ(SendIpp(Via::Tcp, IPP_OP_GET_PRINTER_ATTRIBUTES, QueueResource("Restored_(Inkora)")).status,
            IPP_STATUS_OK)
      << Log();

  // A queue made while the system runs, then a change that has the framework register a queue
  // again when it has a DNS-SD name (1.3.1 does so for a geo-location), on it, on the restored
  // queue and on one of the two.
  ASSERT_EQ(SendIpp(Via::LocalSocket, IPP_OP_CREATE_PRINTER, kSystemResource,
                    [&](ipp_t* r) {
                      ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "printer-service-type", nullptr, "print");
                      ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "smi55357-driver", nullptr,
                                   "pwg_common-300dpi-600dpi-srgb_8");
                      ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI, "smi55357-device-uri", nullptr,
                                   device_uri.c_str());
                      ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "Added (Inkora)");
                    })
                .status,
            IPP_STATUS_OK);
  for (const char* queue : {"Added_(Inkora)", "Restored_(Inkora)", "Sign_Myself_(Inkora)"})
    EXPECT_EQ(SendIpp(Via::LocalSocket, IPP_OP_SET_PRINTER_ATTRIBUTES, QueueResource(queue),
                      [](ipp_t* r) {
                        ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-geo-location", nullptr,
                                     "geo:52.37,4.89");
                      })
                  .status,
              IPP_STATUS_OK)
        << queue;

  // Published after all of that: once avahi lists it, it lists whatever the service registered.
  publisher_ = Daemon("/usr/bin/avahi-publish -s 'Rig Control' _ipp._tcp 6310", "publish.log");
  std::string browsed;
  ASSERT_TRUE(WaitFor([&] {
    browsed = Browse();
    return browsed.find(";Rig\\032Control;Internet Printer;local;announce-rig.local;10.213.0.1;6310;") !=
           std::string::npos;
  }, 20000))
      << browsed << AvahiLog();
  EXPECT_EQ(browsed.find("Inkora"), std::string::npos) << browsed;
  for (const char* port : {";8632;", ";9100;", ";9101;"}) EXPECT_EQ(browsed.find(port), std::string::npos) << browsed;
}

}  // namespace
