// A real PC/SC stack uses brantle as its reader: pcscd with the serial CCID
// driver on a pseudo-terminal, the framing adapter turning its frames into
// bulk messages, brantle on the default phone and the modem's simulated SIM
// behind it. Skipped where pcscd or a private mount namespace cannot run.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "serial_adapter.h"
#include "testkit/device.h"
#include "testkit/run.h"
#include "usb_host/host.h"

namespace {

using usb_host::Bytes;

// The default phone's SIM.
const char kAtr[] = "3b9f96008031e073fe211b66d0019d0f000000";

Bytes H(const std::string& hex) {
  Bytes b;
  usb_host::ParseHex(hex, &b);
  return b;
}

}  // namespace

TEST(BrantlePcsc, ClientListsConnectsAndExchangesApdus) {
  std::string why = pcsc_peer::Pcscd::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;

  testkit::Device dev(true);
  usb_host::Host host;
  ASSERT_TRUE(host.Listen());
  host.SetDtr(1);
  testkit::Process brantle("brantle", {"0"});
  ASSERT_TRUE(usb_host::Host::SetConfigured(true));
  // The notification is CCID's slot change: 0x50, then 0x03 for a card in slot 0 whose state has
  // just changed. pcscd starts after it, so its driver meets a reader that already holds a card.
  Bytes n;
  ASSERT_TRUE(host.NextNotification(&n, 20)) << "the SIM access never connected";
  ASSERT_EQ(usb_host::Hex(n), "50030000");

  // The adapter keeps a plain pointer to host, so host is declared first and outlives it. Its
  // terminal must exist before pcscd starts, because the reader configuration names the device.
  pcsc_peer::SerialAdapter adapter(&host);
  ASSERT_TRUE(adapter.Start());
  pcsc_peer::Pcscd pcscd;
  std::string dir = dev.Path("/pcsc");
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  if (!pcscd.Start(dir, adapter.device(), &why)) GTEST_SKIP() << why;
  std::printf("pcscd started in %.1f ms\n", pcscd.startup_seconds() * 1e3);
  // The PC/SC client library takes its socket path from this variable, so it is set before the
  // first SCard call; otherwise the client would try the system's own pcscd.
  setenv("PCSCLITE_CSOCK_NAME", pcscd.socket().c_str(), 1);

  SCARDCONTEXT ctx = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
  // The reader appears once the driver has set it up.
  SCARD_READERSTATE state{};
  // This special name makes SCardGetStatusChange watch for readers coming and going instead of a
  // card. With 200 waits of up to 100 ms the loop gives the reader at most about 20 seconds.
  state.szReader = "\\\\?PnP?\\Notification";
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  char readers[1024];
  DWORD len = 0;
  for (int i = 0; i < 200; ++i) {
    len = sizeof readers;
    if (SCardListReaders(ctx, nullptr, readers, &len) == SCARD_S_SUCCESS) break;
    SCardGetStatusChange(ctx, 100, &state, 1);
  }
  ASSERT_GT(len, 1u) << "no reader";
  std::string reader = readers;
  EXPECT_EQ(reader, "GemPC Twin 00 00");

  // Wait for the card.
  SCARD_READERSTATE card{};
  card.szReader = reader.c_str();
  card.dwCurrentState = SCARD_STATE_UNAWARE;
  for (int i = 0; i < 100 && !(card.dwEventState & SCARD_STATE_PRESENT); ++i) {
    SCardGetStatusChange(ctx, 200, &card, 1);
    // Handing the last seen state back makes the next call wait for a change instead of returning
    // at once.
    card.dwCurrentState = card.dwEventState;
  }
  ASSERT_TRUE(card.dwEventState & SCARD_STATE_PRESENT) << std::hex << card.dwEventState;

  SCARDHANDLE h = 0;
  DWORD protocol = 0;
  ASSERT_EQ(SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol),
            SCARD_S_SUCCESS);
  // Both protocols are offered, but the ATR's TD1 byte is 00, which announces T=0 alone.
  EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));
  BYTE atr[64];
  DWORD atr_len = sizeof atr, st = 0, proto = 0;
  char name[256];
  DWORD name_len = sizeof name;
  ASSERT_EQ(SCardStatus(h, name, &name_len, &st, &proto, atr, &atr_len), SCARD_S_SUCCESS);
  EXPECT_EQ(usb_host::Hex(Bytes(atr, atr + atr_len)), kAtr);

  // Each response ends in a two-byte status word: 00b0000002 asks for two bytes and gets 1234,
  // then 9000. The last command is refused with 6d00, which still counts as a successful
  // SCardTransmit.
  struct {
    const char* command;
    const char* response;
  } apdus[] = {
      {"00a40004023f00", "9000"},
      {"00b0000002", "12349000"},
      {"0084000008", "5a17c3089e412b669000"},
      {"00ca0000", "6d00"},
  };
  for (const auto& a : apdus) {
    SCOPED_TRACE(a.command);
    Bytes cmd = H(a.command);
    BYTE resp[258];
    DWORD resp_len = sizeof resp;
    ASSERT_EQ(SCardTransmit(h, SCARD_PCI_T0, cmd.data(), static_cast<DWORD>(cmd.size()), nullptr, resp, &resp_len),
              SCARD_S_SUCCESS);
    EXPECT_EQ(usb_host::Hex(Bytes(resp, resp + resp_len)), a.response);
  }
  EXPECT_EQ(SCardDisconnect(h, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardReleaseContext(ctx), SCARD_S_SUCCESS);
  pcscd.Stop();
  // The APDUs account for four messages; a count above 4 shows that other driver traffic, such as
  // powering the card, went through brantle too.
  EXPECT_GT(adapter.forwarded(), 4u);

  brantle.Signal(SIGTERM);
  auto r = brantle.Wait(30);
  EXPECT_EQ(r.status, 0);
  // The card's data never reaches the log.
  EXPECT_EQ(r.err.find("3b9f96"), std::string::npos);
  EXPECT_EQ(r.err.find("1234"), std::string::npos);
}
