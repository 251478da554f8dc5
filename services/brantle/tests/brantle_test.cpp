// brantle as a background process on a fresh simulated phone. The tests
// play the USB host (the nodes, DTR, notifications), the kernel (the state
// file and uevents) and the modem's own actions (indications).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testkit/device.h"
#include "testkit/run.h"
#include "usb_host/host.h"

using usb_host::Bytes;
using usb_host::Host;

namespace {

// Matches the first card's atr in kModem; its 19 bytes are the 0x13 in the length field of the
// power-on reply.
const char kAtr[] = "3b9f96000102030405060708090a0b0c0d0e0f";  // 19 bytes
// The uim block is left open at the end, so each user must add the closing brace, after any extra
// fields such as card_status_valid or sap_fault. The first slot's card answers two APDUs; the
// second slot has only a two-byte ATR.
const char kModem[] = R"(
service { name: "uim" id: 11 instance: 0 }
uim {
  slot {
    card {
      atr: "\x3b\x9f\x96\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
      apdu { command: "\x00\xa4\x00\x04\x02\x3f\x00" response: "\x61\x1a" }
      apdu { command: "\x00\xb0\x00\x00\x02" response: "\x12\x34\x90\x00" }
    }
  }
  slot { card { atr: "\x3b\x00" } }
)";
const char kStatePath[] = "/sys/class/android_usb/android0/state";
const char kStart[] = "INFO:  Running brantle for slot: 0 \n";

Bytes H(const std::string& hex) {
  Bytes b;
  EXPECT_TRUE(usb_host::ParseHex(hex, &b)) << hex;
  return b;
}

std::string X(const Bytes& b) { return usb_host::Hex(b); }

// A bulk-out message: type, data, slot and sequence number.
Bytes Msg(uint8_t type, uint8_t seq, const std::string& data_hex = "", uint8_t slot = 0) {
  // Ten zero bytes for the header, then the data. The data length goes into bytes 1 and 2, low
  // byte first: 00a40004023f00 has 7 bytes, so byte 1 is 7 and byte 2 is 0. Bytes 3 and 4 stay 0,
  // so the data must be shorter than 65536 bytes.
  Bytes m = H("00000000000000000000" + data_hex);
  size_t n = m.size() - 10;
  m[0] = type;
  m[1] = static_cast<uint8_t>(n);
  m[2] = static_cast<uint8_t>(n >> 8);
  m[5] = slot;
  m[6] = seq;
  return m;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The lines appear in this order (other threads may print between them).
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = text.find(l, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing in order: " << l << "\n" << text;
    // The next search starts behind this match, so a line listed twice must be in the text twice.
    at = found + l.size();
  }
  return ::testing::AssertionSuccess();
}

// The defaults let the service connect the SIM access on its own: USB configured, DTR set, a
// working modem and slot 0. A test changes only what it is about.
struct Options {
  std::string modem = std::string(kModem) + "}\n";
  std::string state = "CONFIGURED\n";  // empty: no state file
  uint32_t dtr = 1;
  std::string slot = "0";
};

// One running service with its simulated device and USB host. Tests call Ready first, then
// Connected if they need the SIM access, as neither the constructor nor Ready waits for it.
class Reader {
 public:
  explicit Reader(const Options& o = Options{}) {
    // The service meets these at startup, so the modem description, the state file, DTR and the
    // listening host must all be in place before the process is created.
    dev.Write("/sim/modem.textproto", o.modem);
    if (!o.state.empty()) dev.Write(kStatePath, o.state);
    host.SetDtr(o.dtr);
    EXPECT_TRUE(host.Listen());
    proc = std::make_unique<testkit::Process>("brantle", std::vector<std::string>{o.slot});
  }

  // Started, its uevent socket bound.
  void Ready() { ASSERT_TRUE(WaitJournal("uevent: bind groups=0xffffffff port=" + std::to_string(proc->pid()))); }
  // Opened on CONFIGURED with DTR set: the SIM access is connected once
  // the host has its notification.
  void Connected() {
    ASSERT_TRUE(host.WaitOpened(Host::kCtrl, 1, 20));
    Bytes n;
    ASSERT_TRUE(host.NextNotification(&n, 20));
    // This uses up the connect's notification, so a later NextNotification returns the first
    // change after it.
    ASSERT_EQ(X(n), "50030000");
  }

  // Polls every 5 ms, so the default 20 seconds make 4000 tries, plus the time spent reading the
  // journal. A journal line matches if it starts with the given text, which lets callers leave off
  // its tail, such as result=0.
  bool WaitJournal(const std::string& line, double timeout_s = 20) {
    for (int i = 0; i < timeout_s * 200; ++i) {
      for (const auto& l : dev.JournalLines())
        if (l.compare(0, line.size(), line) == 0) return true;
      usleep(5000);
    }
    return false;
  }
  std::vector<std::string> Journal(const std::string& component) { return dev.JournalOf(component); }

  Bytes Ask(const Bytes& m) {
    EXPECT_TRUE(host.Send(Host::kBulk, m));
    Bytes r;
    EXPECT_TRUE(host.Next(Host::kBulk, &r, 20)) << "no reply to " << X(m);
    return r;
  }

  // Sends one datagram to the simulated modem. True means only that the whole text was sent, so
  // callers go on to wait for the service's own line about the indication.
  bool Trigger(const std::string& text) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = dev.Path("/sim/modem.sock");
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    ssize_t n = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    return n == static_cast<ssize_t>(text.size());
  }

  std::string Err() { return proc->ErrSoFar(); }
  bool WaitErr(const std::string& text, size_t count = 1) { return proc->WaitErr(text, count); }

  testkit::Result Stop(int sig = SIGTERM) {
    proc->Signal(sig);
    return proc->Wait(30);
  }

  // Members are destroyed in reverse order, so the process goes first, then the host, and the
  // device last.
  testkit::Device dev;
  Host host;
  std::unique_ptr<testkit::Process> proc;
};

}  // namespace

// A refused argument list still ends with status 0, so the cases are told apart by the exact text
// on standard error.
TEST(BrantleArgs, MissingOrInvalidSlot) {
  testkit::Device dev;
  auto r = testkit::Run("brantle", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "ERROR: Running updated brantle - 04 Apr ! \n"
            "ERROR: Slot-id not provided for brantle ! \n"
            "ERROR: brantle <slot_id> \n"
            "ERROR: For e.g  brantle 0  or  brantle 1 \n"
            "ERROR: Note: Run only 1 instance of brantle for either of the slot \n");
  struct {
    const char* arg;
    // The number the service prints for the argument. It does not decide the outcome: abc and the
    // empty text show 0, 1x and a leading space show 1, yet all four are refused.
    int shown;
  } cases[] = {{"2", 2}, {"-1", -1}, {"abc", 0}, {"1x", 1}, {"", 0}, {" 1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    r = testkit::Run("brantle", {c.arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ERROR: Valid slot id values are 0 or 1 only - Entered slot: " + std::to_string(c.shown) + " \n");
    EXPECT_TRUE(dev.JournalOf("zpi").empty());
  }
}

// The first three cases leave the service running and compare the start of its output; the last
// one ends it. When the state is not configured no control node is open, so the DTR query is
// refused for its descriptor and reads as 0 although the host has DTR set.
TEST(BrantleStartup, InitialUsbStateFromTheStateFile) {
  struct Case {
    const char* name;
    std::string state;  // "" missing, "dir" a directory
    std::string expect;
  } cases[] = {
      {"missing", "",
       std::string(kStart) + "ERROR: Error opening " + kStatePath + ": No such file or directory\n" +
           "INFO:  Found USB event: 0x1 \nERROR: SAP disconnected notify DTR change \n"
           "ERROR: Invalid fd, not sending IOCTL \nINFO:  DTR value returned: 0x0\n"},
      {"disconnected", "DISCONNECTED\n",
       std::string(kStart) + "INFO:  Read config string: DISCONNECTED\n \nINFO:  usb_state: 0x1 \n" +
           "INFO:  Found USB event: 0x1 \nERROR: SAP disconnected notify DTR change \n"
           "ERROR: Invalid fd, not sending IOCTL \nINFO:  DTR value returned: 0x0\n"},
      {"configured", "CONFIGURED\n",
       std::string(kStart) + "INFO:  Read config string: CONFIGURED\n \nINFO:  usb_state: 0x2 \n" +
           "INFO:  Found USB event: 0x2 \nINFO:  sap_state: 0x0 \nINFO:  DTR value returned: 0x1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.state = c.state;
    Reader r(o);
    r.Ready();
    if (c.state == "CONFIGURED\n") r.Connected();
    ASSERT_TRUE(r.WaitErr("INFO:  DTR value returned"));
    EXPECT_EQ(r.Err().substr(0, c.expect.size()), c.expect);
    EXPECT_EQ(r.host.Opened(Host::kBulk), c.state == "CONFIGURED\n" ? 1 : 0);
    auto res = r.Stop();
    EXPECT_EQ(res.status, 0);
  }
  // A directory opens but cannot be read: the error state ends the service.
  Options o;
  o.state = "";
  Reader r(o);
  r.dev.Write(std::string(kStatePath) + "/x", "");
  auto res = r.proc->Wait(30);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err, std::string(kStart) + "ERROR: Error reading " + kStatePath +
                         ": Is a directory\nINFO:  Found USB event: 0x3 \n"
                         "ERROR: CCID_UIM_USB_STATE_ERROR ! Exiting daemon ...\n"
                         "INFO:  ccid_uim_cleanup, signal received: 0x0 \n"
                         "INFO:  ccid_uim_cleanup, Issuing ZPI deinit ... \n");
  EXPECT_EQ(r.Journal("zpi").back(), "release uim");
}

// None of the cases in the table has a state file, and the exact output shows no attempt to open
// one: the modem is set up before the USB state is read.
TEST(BrantleStartup, ModemSetUpAndFailures) {
  const std::string uim_only = std::string(kModem);
  struct Case {
    const char* name;
    std::string modem;
    std::string expect;  // the last lines of standard error
    // True once a modem client exists: the clean-up releases it even if a later step failed. In
    // the first two cases there is none to release.
    bool released;
  } cases[] = {
      {"no UIM service", "service { name: \"dms\" id: 2 instance: 0 }",
       "ERROR: Could not register with ZPI UIM Service, zpi_uim_svc_client_ptr: (nil), zpi_err_code: -5\n"
       "ERROR: ccid_uim_init_zpi failed ! \nINFO:  ccid_uim_cleanup, signal received: 0x0 \n"
       "INFO:  ccid_uim_cleanup, Issuing ZPI deinit ... \n",
       false},
      {"client refused", uim_only + "}\nfault { call: INIT result: -3 }",
       "ERROR: Could not register with ZPI UIM Service, zpi_uim_svc_client_ptr: (nil), zpi_err_code: -3\n"
       "ERROR: ccid_uim_init_zpi failed ! \nINFO:  ccid_uim_cleanup, signal received: 0x0 \n"
       "INFO:  ccid_uim_cleanup, Issuing ZPI deinit ... \n",
       false},
      {"registration fails", uim_only + "}\nfault { call: SEND_SYNC msg_id: 0x2E result: -4 }",
       "ERROR: Error for ZPI_UIM_EVENT_REG_REQ_V01, zpi_err_code: 0xfffffffc \n"
       "ERROR: ccid_uim_zpi_register_events failed ! \nINFO:  ccid_uim_cleanup, signal received: 0x0 \n"
       "INFO:  ccid_uim_cleanup, Issuing ZPI deinit ... \n",
       true},
      {"card status fails", uim_only + "}\nfault { call: SEND_SYNC msg_id: 0x2F result: -3 }",
       "ERROR: Error for ZPI_UIM_GET_CARD_STATUS_REQ_V01, zpi_err_code: 0xfffffffd \n"
       "ERROR: ccid_uim_zpi_register_events failed ! \nINFO:  ccid_uim_cleanup, signal received: 0x0 \n"
       "INFO:  ccid_uim_cleanup, Issuing ZPI deinit ... \n",
       true},
      {"card status not valid", uim_only + "card_status_valid: false }",
       "ERROR: card_status is not valid ! \nERROR: ccid_uim_zpi_register_events failed ! \n"
       "INFO:  ccid_uim_cleanup, signal received: 0x0 \nINFO:  ccid_uim_cleanup, Issuing ZPI deinit ... \n",
       true},
      {"card status failed", uim_only + "card_status_result: 1 }",
       "ERROR: card_status is not valid ! \nERROR: ccid_uim_zpi_register_events failed ! \n"
       "INFO:  ccid_uim_cleanup, signal received: 0x0 \nINFO:  ccid_uim_cleanup, Issuing ZPI deinit ... \n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Device dev;
    dev.Write("/sim/modem.textproto", c.modem);
    auto r = testkit::Run("brantle", {"0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, kStart + c.expect);
    auto j = dev.JournalOf("zpi");
    EXPECT_EQ(!j.empty() && j.back() == "release uim", c.released);
  }

  // The uevent socket cannot be bound.
  testkit::Device dev;
  dev.Write("/sim/modem.textproto", std::string(kModem) + "}");
  dev.Write(kStatePath, "CONFIGURED\n");
  // A file below the socket path makes that path a directory, so bind fails with EADDRINUSE.
  dev.Write("/sim/uevent.sock/x", "");
  auto r = testkit::Run("brantle", {"0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("INFO:  Read config string: CONFIGURED"), std::string::npos) << "the state is read first";
  EXPECT_NE(r.err.find("ERROR: Unable to bind USB event socket: Address already in use\n"
                       "ERROR: ccid_uim_init_usb_socket failed ! \n"
                       "INFO:  ccid_uim_cleanup, signal received: 0x0 \n"),
            std::string::npos)
      << r.err;
}

// Here the modem reports at startup that the card is already in use over SAP. The service takes
// that as connected, without a connect request of its own and without regard to the USB state.
TEST(BrantleStartup, CardAlreadyConnectedOverSap) {
  Options o;
  o.modem = R"(service { name: "uim" id: 11 instance: 0 }
uim { slot { card_state: 2 error_code: 9 card { atr: "\x3b\x00" } } })";
  Reader r(o);
  r.Ready();
  ASSERT_TRUE(r.WaitErr("INFO:  sap_state is already connected, ignoring USB state\n"));
  EXPECT_NE(r.Err().find("INFO:  SAP State CONNECTED for slot: 0 \n"), std::string::npos);
  ASSERT_TRUE(r.host.WaitOpened(Host::kBulk, 1, 20));
  EXPECT_EQ(X(r.Ask(Msg(0x65, 4))), "81000000000004000000");
  // 0x3c is the message that connects and disconnects the SIM access; none may have been sent.
  for (const auto& l : r.Journal("zpi")) EXPECT_EQ(l.find("msg=0x3c"), std::string::npos) << l;
}

// The steps build on each other: each starts from the USB state, DTR and open nodes the one before
// left. Starting disconnected with DTR clear means no node is open at first.
TEST(BrantleUsb, UeventsAndTheDtrRules) {
  Options o;
  o.state = "DISCONNECTED\n";
  o.dtr = 0;
  Reader r(o);
  r.Ready();
  auto ev = [](std::vector<std::string> parts) {
    std::string e;
    for (auto& p : parts) e += p + '\0';
    return e;
  };
  const std::string head = "change@/devices/virtual/switch/usb_configuration";
  // Configured, DTR clear: nodes open, no SAP connect.
  ASSERT_TRUE(Host::SendUevent(usb_host::UsbConfigurationEvent("1")));
  ASSERT_TRUE(r.WaitErr("ERROR: DTR not set, ignoring USB state \n"));
  EXPECT_EQ(r.host.Opened(Host::kBulk), 1);
  EXPECT_EQ(r.host.Opened(Host::kCtrl), 1);
  EXPECT_TRUE(InOrder(r.Err(), {"INFO:  New usb_state: 0x2 \n", "INFO:  Found USB event: 0x2 \n",
                                "INFO:  sap_state: 0x0 \n", "INFO:  DTR value returned: 0x0\n"}));

  // Events that change nothing, each acknowledged by its own line.
  struct {
    const char* name;
    std::string event;
    const char* line;
  } ignored[] = {
      {"other subsystem", ev({head, "SUBSYSTEM=power_supply", "SWITCH_NAME=usb_configuration", "SWITCH_STATE=0"}),
       "INFO:  Ignoring event \n"},
      {"other switch", ev({head, "SUBSYSTEM=switch", "SWITCH_NAME=usb_configurationX", "SWITCH_STATE=0"}),
       "INFO:  Ignoring event \n"},
      {"no state", ev({head, "SUBSYSTEM=switch", "SWITCH_NAME=usb_configuration"}), "INFO:  Ignoring event \n"},
      {"only the action", head + '\0', "INFO:  Ignoring event \n"},
      {"empty", "", "ERROR: Invalid input: buffer_ptr = "},
      {"same state", usb_host::UsbConfigurationEvent("1"), "INFO:  New usb_state: 0x2 \n"},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    // Counting first makes WaitErr wait for a new line, as the same text may be there from an
    // earlier case.
    size_t before = Count(r.Err(), c.line);
    ASSERT_TRUE(Host::SendUevent(c.event));
    ASSERT_TRUE(r.WaitErr(c.line, before + 1));
  }
  // One for the state at startup and one for the first configured event. The event with the same
  // state is parsed but not acted on.
  EXPECT_EQ(Count(r.Err(), "INFO:  Found USB event"), 2u);
  EXPECT_NE(r.Err().find("INFO:  Received (0x0) bytes on USB event socket \n"), std::string::npos);

  // The last value of a key counts. Not configured with DTR still set:
  // only DTR is read, the nodes stay open.
  r.host.SetDtr(1);
  ASSERT_TRUE(Host::SendUevent(
      ev({head, "SWITCH_STATE=1", "SUBSYSTEM=switch", "SWITCH_NAME=usb_configuration", "SWITCH_STATE=0"})));
  ASSERT_TRUE(r.WaitErr("ERROR: DTR not cleared, ignoring USB state \n"));
  // One query came with the first configured event and one with this change. The query at startup
  // never reached the host, as no control node was open.
  EXPECT_EQ(r.host.DtrQueries(), 2);
  // The reader still serves; replies wait for the configured state.
  ASSERT_TRUE(r.host.Send(Host::kBulk, Msg(0x65, 1)));
  ASSERT_TRUE(r.WaitErr("ERROR: usb not connected, not sending write \n"));
  EXPECT_EQ(r.host.Opened(Host::kBulk), 1);

  // Each reader closes its node at end of file; the next configured state
  // opens it again, and DTR set now connects the SIM access.
  r.host.Drop(Host::kBulk);
  ASSERT_TRUE(r.WaitErr("ERROR: Exiting ccid_uim_bulk_thread ... \n"));
  r.host.Drop(Host::kCtrl);
  // Waiting for both exit lines makes sure that both descriptors are back at -1 before the next
  // event comes.
  ASSERT_TRUE(r.WaitErr("ERROR: Exiting ccid_uim_ctrl_thread ... \n"));
  ASSERT_TRUE(Host::SendUevent(usb_host::UsbConfigurationEvent("1")));
  ASSERT_TRUE(r.host.WaitOpened(Host::kBulk, 2, 20));
  ASSERT_TRUE(r.host.WaitOpened(Host::kCtrl, 2, 20));
  Bytes n;
  ASSERT_TRUE(r.host.NextNotification(&n, 20));
  EXPECT_EQ(X(n), "50030000");
  // In req, the first four bytes are 1 for a connect and the next four are the ZPI slot, here 1,
  // low byte first.
  EXPECT_TRUE(r.WaitJournal("zpi: send_async uim msg=0x3c req=010000000100000000000000000000000101010003 resp_len=16"));
  EXPECT_EQ(X(r.Ask(Msg(0x65, 2))), "81000000000002000000");
  // A state other than 0 or 1 is the error state: the service ends.
  ASSERT_TRUE(Host::SendUevent(ev({head, "SUBSYSTEM=switch", "SWITCH_NAME=usb_configuration", "SWITCH_STATE=x"})));
  auto res = r.proc->Wait(30);
  EXPECT_EQ(res.status, 0);
  EXPECT_TRUE(InOrder(res.err, {"INFO:  New usb_state: 0x3 \n", "INFO:  Found USB event: 0x3 \n",
                                "ERROR: CCID_UIM_USB_STATE_ERROR ! Exiting daemon ...\n"}));
  // Two readers exit at the dropped nodes above and two more when the service shuts down.
  EXPECT_EQ(Count(res.err, "ERROR: Exiting ccid_uim_"), 4u);
}

namespace {

struct BulkCase {
  const char* name;
  Bytes request;
  const char* disconnected;  // reply hex, "" for none
  // nullptr where the connected run leaves the case out; CheckBulk would build a std::string from
  // it, which is not allowed.
  const char* connected;
};

// GetSlotStatus: always answered, so it marks that an earlier message was
// handled without a reply.
const char kMark[] = "650000000000ee000000";

// Sends each request and then the mark, whose sequence number 0xee no case uses. An unexpected
// reply would be read in the mark's place, so the comparison would fail.
void CheckBulk(Reader& r, const std::vector<BulkCase>& cases, bool connected) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r.host.Send(Host::kBulk, c.request));
    std::string want = connected ? c.connected : c.disconnected;
    Bytes reply;
    if (!want.empty()) {
      ASSERT_TRUE(r.host.Next(Host::kBulk, &reply, 20));
      EXPECT_EQ(X(reply), want);
    }
    Bytes mark = r.Ask(H(kMark));
    // Fourteen hex digits are the first seven bytes, up to the sequence number. The status and
    // error behind them depend on the connection and are left out.
    EXPECT_EQ(X(mark).substr(0, 14), "810000000000ee") << "no reply expected before the mark";
  }
}

}  // namespace

// DTR clear keeps the SIM access off while both nodes are open, so the requests can be checked
// first without it and then with it.
TEST(BrantleBulk, EveryMessageTypeConnectedAndNot) {
  Options o;
  o.dtr = 0;
  Reader r(o);
  r.Ready();
  ASSERT_TRUE(r.host.WaitOpened(Host::kCtrl, 1, 20));
  ASSERT_TRUE(r.WaitErr("ERROR: DTR not set"));
  // The slots 3 and 1 in some requests show that a reply echoes the host's slot, even though this
  // service serves slot 0.
  const std::vector<BulkCase> cases = {
      {"power on", Msg(0x62, 1, "", 3),
       "80000000000301"
       "12fe00",
       nullptr},
      {"xfr block",
       Msg(0x6f, 2,
           "00a4000402"
           "3f00"),
       "80000000000002"
       "12fe00",
       nullptr},
      {"power off", Msg(0x63, 3, "", 1),
       "81000000000103"
       "010000",
       "81000000000103"
       "010000"},
      {"slot status", Msg(0x65, 4, "", 1),
       "81000000000104"
       "12fe00",
       "81000000000104"
       "000000"},
      {"set parameters", Msg(0x61, 5, "0100000a00"),
       "82000000000005"
       "12fe00",
       "82050000000005"
       "00000001"
       "00000a00"},
      {"get parameters", Msg(0x6c, 6),
       "82000000000006"
       "12fe00",
       "82050000000006"
       "00000001"
       "00000a00"},
      {"escape", Msg(0x6b, 7, "02"),
       "83000000000007"
       "12fe00",
       "83000000000007"
       "100000"},
      {"abort", Msg(0x72, 8), "", ""},
      {"unsupported", Msg(0x6d, 9), "", ""},
  };
  CheckBulk(r, cases, false);
  for (const char* line :
       {"ERROR: Unsupported bulkout message, cannot send response !\n", "ERROR: sap_state is not connected: 0x0 \n",
        "INFO:  P2R - BULK_OUT :: message_type: 0x62, slot: 0x3, seq_number: 1, length: 0\n",
        "INFO:  P2R - BULK_IN  :: message_type: 0x80, slot: 0x3, seq_number: 1, "
        "INFO:  status: 0x12, error: 0xfe, length: 0x0 \n",
        "ERROR: ccid_uim_process_pc_to_rdr_bulk ccid_uim_slot: 0 \n"})
    EXPECT_NE(r.Err().find(line), std::string::npos) << line;

  // DTR set, then configured again: the SIM access connects.
  r.host.SetDtr(1);
  // A repeated state is ignored, so the state has to leave configured and come back before the
  // service tries to connect.
  ASSERT_TRUE(Host::SendUevent(usb_host::UsbConfigurationEvent("0")));
  ASSERT_TRUE(Host::SendUevent(usb_host::UsbConfigurationEvent("1")));
  Bytes n;
  ASSERT_TRUE(r.host.NextNotification(&n, 20));
  EXPECT_EQ(X(n), "50030000");
  // Drops power-on and transfer block, whose connected replies depend on the card and have a test
  // of their own.
  std::vector<BulkCase> connected(cases.begin() + 2, cases.end());
  CheckBulk(r, connected, true);
  EXPECT_EQ(r.Stop().status, 0);
}

TEST(BrantleBulk, SapRequestsAndTheirReplies) {
  Options o;
  o.modem = std::string(kModem) + R"(
  sap_fault { request_type: 1 apdu: "\x00\xb0\x00\x00\x03" result: 2 }
})";
  Reader r(o);
  r.Ready();
  r.Connected();
  r.dev.ClearJournal();
  // Power on: request 4 synchronously, then request 0 asynchronously; the
  // ATR comes back in a DataBlock for slot 0 with the power-on's sequence.
  Bytes reply = r.Ask(Msg(0x62, 0x21, "", 1));
  // The length 0x13 is the ATR's 19 bytes and 0x21 the request's sequence number. The host asked
  // for slot 1, yet the reply carries 0, as it is built from bulkMsg_slot.
  EXPECT_EQ(X(reply), std::string("80130000000021000000") + kAtr);
  auto j = r.Journal("zpi");
  ASSERT_GE(j.size(), 2u);
  // The first byte of req is the request number and the last is the ZPI slot, 1 for service slot
  // 0.
  EXPECT_EQ(j[0], "send_sync uim msg=0x3d req=0400000001 resp_len=1564 timeout=20000 result=0");
  EXPECT_EQ(j[1], "send_async uim msg=0x3d req=0000000001 resp_len=1564 result=0");

  struct {
    const char* name;
    Bytes request;
    std::string reply;
    // False where the service refuses the request itself: no SIM message may then be in the
    // journal.
    bool to_sim;
  } cases[] = {
      {"select", Msg(0x6f, 1, "00a40004023f00"), "80020000000001000000611a", true},
      {"read", Msg(0x6f, 2, "00b0000002"),
       "80040000000002000000"
       "12349000",
       true},
      {"default answer", Msg(0x6f, 3, "00ca0000"),
       "80020000000003000000"
       "6d00",
       true},
      {"card error", Msg(0x6f, 4, "00b0000003"),
       "80000000000004"
       "11fb00",
       true},
      {"three bytes", Msg(0x6f, 5, "00ca00"),
       "80000000000005"
       "11fb00",
       false},
      {"513 bytes", Msg(0x6f, 6, std::string(2 * 512, '0')), "", false},
      {"longer than received",
       [] {
         Bytes m = Msg(0x6f, 7, "00ca000000");
         // Five data bytes are sent but the header claims ten. The service refuses this itself, so
         // the modem gets no message.
         m[1] = 10;
         return m;
       }(),
       "80000000000007"
       "11fb00",
       false},
  };
  // 513 data bytes: dwLength says 513, the read takes the first 522 bytes.
  cases[5].request = Msg(0x6f, 6, std::string(2 * 512, '0'));
  // 0x0201 is 513, stored low byte first. With push_back the message has 10 + 513 = 523 bytes, one
  // more than a single read takes.
  cases[5].request[1] = 0x01;
  cases[5].request[2] = 0x02;
  cases[5].request.push_back(0);
  cases[5].reply =
      "80000000000006"
      "11fb00";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.dev.ClearJournal();
    EXPECT_EQ(X(r.Ask(c.request)), c.reply);
    size_t to_sim = 0;
    for (const auto& l : r.Journal("zpi")) to_sim += l.find("msg=0x3d") != std::string::npos;
    EXPECT_EQ(to_sim, c.to_sim ? 1u : 0u);
  }
  EXPECT_NE(r.Err().find("ERROR: Invalid input, bulkout_req_ptr->length: 0x3 \n"), std::string::npos);
  EXPECT_NE(r.Err().find("ERROR: Error in response, transp_err: 0x0, result: 0x2 \n"), std::string::npos);
  EXPECT_NE(r.Err().find("INFO:  R2P -> BULK_IN  :: message_type: 0x80, slot: 0x0, seq_number: 33, "
                         "INFO:  status: 0x0, error: 0x0, length: 0x13 \n"),
            std::string::npos);

  // Shorter than a header: refused with no reply and nothing sent.
  r.dev.ClearJournal();
  ASSERT_TRUE(r.host.Send(Host::kBulk, H("6f04000000")));
  EXPECT_EQ(X(r.Ask(H(kMark))).substr(0, 14), "810000000000ee");
  EXPECT_NE(r.Err().find("ERROR: Invalid input, bulkout_req_ptr: "), std::string::npos);
  // The mark adds no entry either, as slot status is answered from sap_state without asking the
  // modem.
  EXPECT_TRUE(r.Journal("zpi").empty());

  // No APDU, ATR or card answer is ever logged.
  std::string err = r.Err();
  // The card data are searched for as compact hex, as spaced hex and as raw bytes, as a log line
  // could hold any of these forms.
  for (const char* secret : {"3b9f96", "3B 9F", "611a", "61 1A", "1234", "a40004", "\x3b\x9f"})
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  EXPECT_EQ(r.Stop().status, 0);
}

// The order of the cases matters, since a repeated state is not notified: connected has to follow
// disconnected, and repeated then sends the same state again. Triggers use ZPI slots, so slot 1 is
// this service's slot 0.
TEST(BrantleModem, IndicationsBecomeNotifications) {
  Reader r;
  r.Ready();
  r.Connected();
  struct {
    const char* name;
    const char* trigger;
    const char* line;          // what the service says
    const char* notification;  // "" none
  } cases[] = {
      {"disconnected", "sap { state: 5 slot: 1 }", "ERROR: SAP disconnected mes \n", "50020000"},
      {"connected", "sap { state: 2 slot: 1 }", "ERROR: Notifying Card Status change \n", "50030000"},
      {"repeated", "sap { state: 2 slot: 1 }", "INFO:  process_ind_sap_connection: slot: 0x1, sap_state: 0x2", ""},
      {"not valid", "sap { valid: 0 state: 3 slot: 1 }",
       "ERROR: sap_status is not valid, ignoring sap_connection indication \n", ""},
      {"other slot", "sap { state: 3 slot: 2 }", "ERROR: slot is not valid, ignoring sap_connection indication \n", ""},
      {"slot 3", "sap { state: 3 slot: 3 }", "ERROR: slot is not valid, ignoring sap_connection indication \n", ""},
      {"connection error", "sap { state: 3 slot: 1 }", "ERROR: SAP disconnected mes \n", "50020000"},
      {"other state", "sap { state: 4 slot: 1 }", "INFO:  Not sending IOCTL, sap_state: 0x4 \n", ""},
      {"unknown indication", "raw { service_id: 11 msg_id: 0x3F record: \"x\" }",
       "ERROR: Failed to find decoded_payload_len: 0x0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Count(r.Err(), c.line);
    ASSERT_TRUE(r.Trigger(c.trigger));
    ASSERT_TRUE(r.WaitErr(c.line, before + 1));
    Bytes n;
    // A case with an empty notification is not waited for here. One sent by mistake would shift
    // the ones read later, down to the check after the loop.
    if (*c.notification) {
      ASSERT_TRUE(r.host.NextNotification(&n, 20));
      EXPECT_EQ(X(n), c.notification);
    }
  }
  // Nothing else was notified: the next one is the next change.
  ASSERT_TRUE(r.Trigger("sap { state: 2 slot: 1 }"));
  Bytes n;
  ASSERT_TRUE(r.host.NextNotification(&n, 20));
  EXPECT_EQ(X(n), "50030000");
  // The other slot's indication changed nothing: still connected.
  EXPECT_EQ(X(r.Ask(Msg(0x65, 9))), "81000000000009000000");

  // Not configured: the state follows, no notification.
  ASSERT_TRUE(Host::SendUevent(usb_host::UsbConfigurationEvent("0")));
  ASSERT_TRUE(r.WaitErr("ERROR: DTR not cleared"));
  ASSERT_TRUE(r.Trigger("sap { state: 5 slot: 1 }"));
  ASSERT_TRUE(r.WaitErr("ERROR: USB not connected, skipping IOCTL \n"));
  EXPECT_EQ(r.Stop().status, 0);
  // The process has ended, so nothing more can arrive and a timeout of 0 is enough.
  EXPECT_FALSE(r.host.NextNotification(&n, 0));
}

TEST(BrantleModem, IndicationDuringASynchronousPowerOn) {
  Options o;
  // The modem reports the SIM access lost while the power-on is out, and
  // answers only once the service's callback has started.
  o.modem = std::string(kModem) + R"(
  sap_fault { request_type: 4 indicate { state: 3 slot: 1 } await_delivery: true }
})";
  Reader r(o);
  r.Ready();
  r.Connected();
  // The reader holds ccid_mutex while the synchronous request is out, so the callback, though
  // started, can only record the lost access afterwards. The power-on is therefore not refused as
  // unconnected with 0x12 and 0xFE but fails with 0x11 and 0xFB.
  Bytes reply = r.Ask(Msg(0x62, 5));
  EXPECT_EQ(X(reply),
            "80000000000005"
            "11fb00");  // the ATR request found the access gone
  Bytes n;
  ASSERT_TRUE(r.host.NextNotification(&n, 20));
  EXPECT_EQ(X(n), "50020000");
  // The notification above shows that the callback has run. sap_state is no longer connected, so
  // the transfer is refused with 0x12 and 0xFE.
  EXPECT_EQ(X(r.Ask(Msg(0x6f, 6, "00ca0000"))),
            "80000000000006"
            "12fe00");
  EXPECT_EQ(r.Stop().status, 0);
}

TEST(BrantleModem, SignalsRunTheCleanUp) {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Options o;
    // The first disconnect's indication comes while the clean-up runs, its
    // callback waiting for the mutex the clean-up holds.
    o.modem = std::string(kModem) + R"(
  sap_fault { msg_id: 0x3C occurrence: 2 indicate { state: 5 slot: 1 } await_delivery: true }
})";
    Reader r(o);
    r.Ready();
    // Connecting uses the first 0x3C message, so the fault's second occurrence falls on the first
    // disconnect of the clean-up.
    r.Connected();
    r.dev.ClearJournal();
    auto res = r.Stop(sig);
    EXPECT_EQ(res.status, 0);
    // Zero means that the process exited by itself and was not killed by the signal.
    EXPECT_EQ(res.signal, 0);
    char line[64];
    std::snprintf(line, sizeof line, "INFO:  ccid_uim_cleanup, signal received: 0x%x \n", sig);
    EXPECT_TRUE(InOrder(res.err, {line, "INFO:  ccid_uim_cleanup, Issuing SAP disconnect ... slot: 0 \n",
                                  "INFO:  ccid_uim_cleanup, Issuing SAP disconnect ... slot: 1 \n",
                                  "INFO:  ccid_uim_cleanup, Issuing ZPI deinit ... \n"}));
    auto j = r.Journal("zpi");
    std::vector<std::string> sent;
    for (const auto& l : j)
      if (l.find("send_") == 0 || l.find("release") == 0) sent.push_back(l);
    ASSERT_EQ(sent.size(), 3u);
    // The first four bytes of req are 0 here where a connect has 1, and the next four are the ZPI
    // slot. Both slots are disconnected, though the service connected only one.
    EXPECT_EQ(sent[0], "send_async uim msg=0x3c req=00000000010000000100000001 resp_len=16 result=0");
    EXPECT_EQ(sent[1], "send_async uim msg=0x3c req=00000000020000000100000001 resp_len=16 result=0");
    EXPECT_EQ(sent[2], "release uim");
    auto usb = r.Journal("usb");
    EXPECT_NE(std::find(usb.begin(), usb.end(), "close /dev/ccid_bulk"), usb.end());
    EXPECT_NE(std::find(usb.begin(), usb.end(), "close /dev/ccid_ctrl"), usb.end());
    EXPECT_TRUE(r.host.WaitClosed(Host::kBulk, 5));
  }
}

// Runs the command-line host against the service, with the default phone's SIM instead of kModem,
// hence a different ATR in the output.
TEST(BrantleHostTool, PlaysTheUsbHost) {
  testkit::Device dev(true);  // the default phone and its SIM
  testkit::Process brantle("brantle", {"0"});
  auto r =
      testkit::Run("ccid_host", {"--configured", "--dtr", "1", "--timeout", "1", "65000000000001000000",
                                 "62000000000002000000", "6f05000000000300000000b0000002", "72000000000004000000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "notification 50030000\n"
            "> 65000000000001000000\n"
            "reply 81000000000001000000\n"
            "> 62000000000002000000\n"
            "reply 80130000000002000000"
            "3b9f96008031e073fe211b66d0019d0f000000\n"
            "> 6f05000000000300000000b0000002\n"
            "reply 80040000000003000000"
            "12349000\n"
            "> 72000000000004000000\n"
            "no reply\n");
  // The tool has gone: the readers saw end of file.
  ASSERT_TRUE(brantle.WaitErr("ERROR: Exiting ccid_uim_bulk_thread ... \n"));
  auto bad = testkit::Run("ccid_host", {"6x"});
  EXPECT_EQ(bad.status, 2);
  brantle.Signal(SIGTERM);
  auto res = brantle.Wait();
  EXPECT_EQ(res.status, 0) << res.signal << "\n" << res.err;
}

// The same service started for slot 1: its requests to the modem carry ZPI slot 2, whatever slot
// the host puts in its messages.
TEST(BrantleStartup, SlotOneIsZpiSlotTwo) {
  Options o;
  o.slot = "1";
  o.modem = std::string(kModem) + "}\n";
  Reader r(o);
  r.Ready();
  r.Connected();
  EXPECT_TRUE(r.WaitJournal("zpi: send_async uim msg=0x3c req=010000000200000000000000000000000101010003 resp_len=16"));
  // The host's message says slot 0, yet the ATR is that of the second card, 3b00, with length 2.
  EXPECT_EQ(X(r.Ask(Msg(0x62, 1))),
            "80020000000001000000"
            "3b00");  // the card in slot 2
  EXPECT_TRUE(r.WaitJournal("zpi: send_sync uim msg=0x3d req=0400000002 "));
  // Slot 1's indications are another instance's.
  ASSERT_TRUE(r.Trigger("sap { state: 5 slot: 1 }"));
  // Slot 1 in the trigger is a ZPI slot and belongs to the service for slot 0.
  ASSERT_TRUE(r.WaitErr("ERROR: slot is not valid, ignoring sap_connection indication \n"));
  EXPECT_NE(r.Err().find("INFO:  Running brantle for slot: 1 \n"), std::string::npos);
  // Bulk slot 1 appears although the host sent 0, as the bulk handler first overwrites the slot
  // byte with the served slot.
  EXPECT_NE(r.Err().find("INFO:  ccid_uim_convert_ccid_slot_to_zpi_slot bulk slot: 1 zpi slot: 1\n"),
            std::string::npos);
  EXPECT_EQ(r.Stop().status, 0);
}
