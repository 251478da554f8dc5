// The remote-call library stand-in at its own boundary: what a call may
// carry, how buffers reach the emulated DSP, session requests, the search
// path and scripted faults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/time.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "kolbrix/remote.h"
#include "kolbrix/tolvak.h"
#include "testkit/device.h"

namespace {

const char kTests[] = "/vendor/lib/trobe/adsp/tests";
const char kCdsp[] = "file:///libdrennic1_skel.so?drennic1_skel_handle_invoke&_modver=1.0&_dom=cdsp";
const char kAdsp[] = "file:///libdrennic1_skel.so?drennic1_skel_handle_invoke&_modver=1.0&_dom=adsp";
constexpr uint32_t kSum = 0x08020100;  // drennic1 sum: {count}, vec, 64-bit sum

class Kolbrix : public ::testing::Test {
 protected:
  Kolbrix() : dev_(true) {
    setenv("ADSP_LIBRARY_PATH", kTests, 1);
    kolbrix::ResetForTests();
  }
  ~Kolbrix() override { unsetenv("ADSP_LIBRARY_PATH"); }

  void Describe(const std::string& extra) {
    dev_.Write("/sim/dsp.textproto", dev_.Read("/sim/dsp.textproto") + extra);
    kolbrix::ResetForTests();
  }
  remote_handle64 Open(const char* uri = kCdsp) {
    remote_handle64 h = 0;
    EXPECT_EQ(remote_handle64_open(uri, &h), 0);
    return h;
  }
  static call_arg Buf(void* p, uint64_t len) {
    call_arg a;
    std::memset(&a, 0, sizeof a);
    a.buf.pv = p;
    a.buf.nLen = len;
    return a;
  }

  testkit::Device dev_;
};

// A shared 200-byte vector 1..50 and the sum call over it, as tests vary it.
struct SumCall {
  SumCall() {
    vec = static_cast<int32_t*>(tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, 200));
    for (int i = 0; i < 50; ++i) vec[i] = i + 1;
  }
  ~SumCall() { tolvak_free(vec); }
  int32_t* vec;
  uint32_t count = 50;
  uint64_t sum = 0;
};

TEST_F(Kolbrix, CallBoundaryChecksTheDescriptorAgainstTheList) {
  remote_handle64 h = Open();
  SumCall c;
  auto list = [&](uint64_t vec_len) {
    return std::vector<call_arg>{Buf(&c.count, 4), Buf(c.vec, vec_len), Buf(&c.sum, 8)};
  };
  auto l = list(200);
  ASSERT_EQ(remote_handle64_invoke(h, kSum, l.data()), 0);
  EXPECT_EQ(c.sum, 1275u);

  EXPECT_EQ(remote_handle64_invoke(h, kSum, nullptr), RZT_EBADPARM);
  // Longer than the shared buffer was allocated (its pages are larger).
  l = list(400);
  c.count = 100;
  EXPECT_EQ(remote_handle64_invoke(h, kSum, l.data()), RZT_EBADPARM);
  c.count = 50;
  l = list(200);
  l[1].buf.pv = nullptr;
  EXPECT_EQ(remote_handle64_invoke(h, kSum, l.data()), RZT_EBADPARM);
  // No vector at all is the method's own complaint.
  l[1].buf.nLen = 0;
  c.count = 0;
  EXPECT_EQ(remote_handle64_invoke(h, kSum, l.data()), -2);
  c.count = 50;
  l = list(200);
  EXPECT_EQ(remote_handle64_invoke(h, 0x08000000, l.data()), RZT_EBADPARM);
  // Extended method whose id (first word) does not exist.
  EXPECT_EQ(remote_handle64_invoke(h, 0x1F020100, l.data()), RZT_EUNSUPPORTED);
  // A shorter count over the same vector is fine.
  c.count = 11;
  EXPECT_EQ(remote_handle64_invoke(h, kSum, l.data()), 0);
  EXPECT_EQ(c.sum, 66u);

  ASSERT_EQ(remote_handle64_close(h), 0);
  c.count = 50;
  EXPECT_EQ(remote_handle64_invoke(h, kSum, l.data()), RZT_EINVHANDLE);
  EXPECT_NE(remote_handle64_close(h), 0);
  EXPECT_NE(remote_handle64_close(0), 0);
  EXPECT_EQ(remote_handle64_invoke(0, kSum, l.data()), RZT_EINVHANDLE);
}

TEST_F(Kolbrix, SharedBuffersAreWrittenThroughTheDspsOwnMapping) {
  remote_handle64 h = Open();
  uint8_t* shared = static_cast<uint8_t*>(tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, 5000));
  ASSERT_NE(shared, nullptr);
  EXPECT_GE(tolvak_to_fd(shared), 0);
  EXPECT_EQ(tolvak_to_fd(shared + 1), -1);
  EXPECT_EQ(shared[0], 0xA5);  // fresh memory is poisoned
  EXPECT_EQ(shared[4999], 0xA5);
  uint32_t prim[3] = {4000, 7, 1};  // routbuf: len, num, rw
  // An offset into the buffer travels as the same descriptor and offset.
  std::vector<call_arg> l = {Buf(prim, 12), Buf(shared + 1000, 4000)};
  ASSERT_EQ(remote_handle64_invoke(h, 0x0B010100, l.data()), 0);
  EXPECT_EQ(shared[999], 0xA5);
  EXPECT_EQ(shared[1000], 7);
  EXPECT_EQ(shared[4999], 7);
  tolvak_free(shared);
  EXPECT_EQ(tolvak_to_fd(shared), -1);

  // Plain memory goes through a bounce region: a DSP that skips the work
  // leaves poison, not the caller's old bytes.
  Describe("fault { method: \"routbuf\" skip_work: true }\n");
  h = Open();
  std::vector<uint8_t> plain(4000, 0);
  l = {Buf(prim, 12), Buf(plain.data(), 4000)};
  ASSERT_EQ(remote_handle64_invoke(h, 0x0B010100, l.data()), 0);
  EXPECT_EQ(plain[0], 0xA5);
  EXPECT_EQ(plain[3999], 0xA5);
}

TEST_F(Kolbrix, DmaHandlesMustBeRegisteredSharedBuffers) {
  uint8_t* a = static_cast<uint8_t*>(tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, 8192));
  int fd = tolvak_to_fd(a);
  for (int bad : {-9999, -5, -1, 100, 9999}) EXPECT_EQ(remote_register_dma_handle(bad, 4096), RZT_EBADPARM) << bad;
  EXPECT_EQ(remote_register_dma_handle(STDERR_FILENO, 4096), RZT_EBADPARM);
  EXPECT_EQ(remote_register_dma_handle(fd, 1 << 20), RZT_EBADPARM);

  remote_handle h = 0;
  ASSERT_EQ(remote_handle_open("drennic", &h), 0);
  uint8_t out[16];
  uint32_t prim[4] = {3, 1, 1, 16};  // value, buffers, handles, buffer length
  call_arg list[3] = {Buf(prim, 16), Buf(out, 16), {}};
  list[2].dma.fd = fd;
  list[2].dma.offset = 16;
  uint32_t sc = 0x1D010101;
  EXPECT_EQ(remote_handle_invoke(h, sc, list), RZT_EBADPARM) << "not registered yet";
  ASSERT_EQ(remote_register_dma_handle(fd, 8192), 0);
  ASSERT_EQ(remote_handle_invoke(h, sc, list), 0);
  EXPECT_EQ(out[15], 3);
  EXPECT_EQ(a[15], 0xA5);
  EXPECT_EQ(a[16], 3);
  EXPECT_EQ(a[8191], 3);
  // Freeing the buffer drops its registration.
  tolvak_free(a);
  EXPECT_EQ(remote_handle_invoke(h, sc, list), RZT_EBADPARM);
  auto j = dev_.JournalOf("kolbrix");
  EXPECT_NE(std::find(j.begin(), j.end(), "register_dma fd=" + std::to_string(fd) + " len=8192 attr=0 -> 0"), j.end());
}

TEST_F(Kolbrix, SessionRequestsOnlyBeforeTheDomainOpens) {
  int32_t params[3] = {3, 100, 32768}, offload[2] = {3, 1};
  EXPECT_EQ(remote_session_control(1, params, 12), 0);
  EXPECT_EQ(remote_session_control(1, params, 8), RZT_EBADPARM);
  EXPECT_EQ(remote_session_control(7, params, 12), RZT_EUNSUPPORTEDAPI);
  int32_t mdsp[3] = {1, -1, -1};  // not on this phone
  EXPECT_EQ(remote_session_control(1, mdsp, 12), RZT_EBADPARM);
  // Another domain's session does not close this one's window, but "all
  // domains" is refused once any has opened.
  Open(kAdsp);
  EXPECT_EQ(remote_session_control(2, offload, 8), 0);
  int32_t all[3] = {-1, 100, -1};
  EXPECT_EQ(remote_session_control(1, all, 12), RZT_EBADSTATE);
  Open(kCdsp);
  EXPECT_EQ(remote_session_control(1, params, 12), RZT_EBADSTATE);
  EXPECT_EQ(remote_session_control(2, offload, 8), RZT_EBADSTATE);
  auto j = dev_.JournalOf("kolbrix");
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j[0], "session_control request=1 domain=3 priority=100 stack=32768 -> 0");
  EXPECT_EQ(j.back(), "session_control request=2 domain=3 enable=1 -> 31");
}

TEST_F(Kolbrix, SearchPathDecidesWhichSkeletonsOpen) {
  remote_handle64 h = 0;
  setenv("ADSP_LIBRARY_PATH", "/vendor/dsp;/nowhere", 1);
  EXPECT_EQ(remote_handle64_open(kCdsp, &h), RZT_ENOSUCHMOD);
  setenv("ADSP_LIBRARY_PATH", "/nowhere;/vendor/lib/trobe/adsp/tests", 1);
  EXPECT_EQ(remote_handle64_open(kCdsp, &h), 0);
  dev_.Remove("/vendor/lib/trobe/adsp/tests/libdrennic1_skel.so");
  EXPECT_EQ(remote_handle64_open(kCdsp, &h), RZT_ENOSUCHMOD);
  // Not a skeleton name, not a domain of this phone, nothing at all.
  EXPECT_EQ(remote_handle64_open("file:///../libdrennic_skel.so?drennic_skel_handle_invoke&_dom=cdsp", &h),
            RZT_EBADPARM);
  EXPECT_EQ(remote_handle64_open("file:///libdrennic_skel.so?drennic_skel_handle_invoke&_dom=mdsp", &h), RZT_EBADPARM);
  EXPECT_EQ(remote_handle64_open("file:///libdrennic1_skel.so?&_dom=cdsp", &h), RZT_EBADPARM);
  EXPECT_EQ(remote_handle64_open("", &h), RZT_EBADPARM);
  remote_handle n = 0;
  EXPECT_EQ(remote_handle_open("drennic", &n), 0);
  EXPECT_EQ(remote_handle_open("no_such_interface", &n), RZT_ENOSUCHMOD);
  // Only the sensors DSP keeps a user PD to attach to.
  EXPECT_EQ(remote_handle64_open("'\":;./\\attachuserpd&_dom=sdsp", &h), 0);
  EXPECT_EQ(remote_handle64_open("'\":;./\\attachuserpd&_dom=cdsp", &h), RZT_EUNSUPPORTED);
}

TEST_F(Kolbrix, FaultsHitTheNamedCallOnly) {
  Describe("fault { interface: \"drennic1\" method: \"sum\" call: 2 result: 9 }\n");
  remote_handle64 h = Open();
  SumCall c;
  std::vector<call_arg> l = {Buf(&c.count, 4), Buf(c.vec, 200), Buf(&c.sum, 8)};
  EXPECT_EQ(remote_handle64_invoke(h, kSum, l.data()), 0);
  EXPECT_EQ(remote_handle64_invoke(h, kSum, l.data()), 9);
  EXPECT_EQ(remote_handle64_invoke(h, kSum, l.data()), 0);
  auto j = dev_.JournalOf("kolbrix");
  ASSERT_GE(j.size(), 2u);
  EXPECT_EQ(j[j.size() - 2], "invoke domain=cdsp interface=drennic1 method=sum sc=0x08020100 -> 9");
}

TEST_F(Kolbrix, SecureBuffersOnlyAfterMigration) {
  // The default phone answers busy once before the move succeeds.
  remote_handle64 h = Open();
  int32_t* secure = static_cast<int32_t*>(tolvak_alloc(TOLVAK_HEAP_ID_SECURE, TOLVAK_DEFAULT_FLAGS, 4096));
  ASSERT_NE(secure, nullptr);
  uint32_t prim[4] = {34, 1024, 1024, 2};  // extended write_read_test: id, counts, value
  std::vector<call_arg> l = {Buf(prim, 16), Buf(secure, 4096), Buf(secure, 4096)};
  EXPECT_EQ(remote_handle64_invoke(h, 0x1F020100, l.data()), RZT_EBADPARM);
  uint32_t migrate[2] = {35, 9};
  std::vector<call_arg> m = {Buf(migrate, 8)};
  EXPECT_EQ(remote_handle64_invoke(h, 0x1F010000, m.data()), RZT_EWEXBUSY);
  EXPECT_EQ(remote_handle64_invoke(h, 0x1F010000, m.data()), 0);
  EXPECT_EQ(remote_handle64_invoke(h, 0x1F020100, l.data()), 0);
  tolvak_free(secure);
  // Only the compute DSP migrates.
  remote_handle64 a = Open(kAdsp);
  EXPECT_EQ(remote_handle64_invoke(a, 0x1F010000, m.data()), RZT_EUNSUPPORTED);
}

TEST_F(Kolbrix, CapabilityAndLatencyControls) {
  int32_t q[3] = {3, 1, 0};
  ASSERT_EQ(remote_handle_control(2, q, 12), 0);
  EXPECT_EQ(q[2], 4);  // from the description
  for (auto bad : {std::vector<int32_t>{-1, 0}, {4, 0}, {0, -1}, {0, 10}}) {
    int32_t b[3] = {bad[0], bad[1], 0};
    EXPECT_EQ(remote_handle_control(2, b, 12), RZT_EBADPARM);
  }
  remote_handle64 h = Open();
  int32_t lat[2] = {1, 0};
  EXPECT_EQ(remote_handle64_control(h, 1, lat, 8), 0);
  EXPECT_EQ(remote_handle64_control(0, 1, lat, 8), RZT_EINVHANDLE);
  EXPECT_EQ(remote_handle64_control(h, static_cast<uint32_t>(-1), lat, 8), RZT_EUNSUPPORTEDAPI);
  EXPECT_EQ(remote_handle64_control(h, 1, nullptr, 8), RZT_EBADPARM);
  EXPECT_EQ(remote_handle64_control(h, 1, lat, 0), RZT_EBADPARM);
  EXPECT_EQ(remote_handle64_control(h, 1, lat, 0xFFFFFFFFu), RZT_EBADPARM);
}

TEST_F(Kolbrix, SimulatedClockMovesByWhatACallCosts) {
  Describe("call_cost { base_us: 200 pm_qos_saving_us: 50 map_us_per_mib: 16 copy_us_per_mib: 1000 }\n");
  remote_handle64 h = Open();
  SumCall c;
  std::vector<call_arg> l = {Buf(&c.count, 4), Buf(c.vec, 200), Buf(&c.sum, 8)};
  auto elapsed = [&](const std::vector<call_arg>& list) {
    timeval t0, t1;
    gettimeofday(&t0, nullptr);
    EXPECT_EQ(remote_handle64_invoke(h, kSum, const_cast<call_arg*>(list.data())), 0);
    gettimeofday(&t1, nullptr);
    return (t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_usec - t0.tv_usec);
  };
  EXPECT_EQ(elapsed(l), 200);
  int32_t lat[2] = {1, 0};
  ASSERT_EQ(remote_handle64_control(h, 1, lat, 8), 0);
  EXPECT_EQ(elapsed(l), 150);
  // A MiB of plain memory is copied; of a shared buffer only mapped.
  std::vector<int32_t> plain(1 << 18, 1);
  int32_t* shared = static_cast<int32_t*>(tolvak_alloc(TOLVAK_HEAP_ID_SYSTEM, TOLVAK_DEFAULT_FLAGS, 1 << 20));
  uint32_t count = 1 << 18;
  EXPECT_EQ(elapsed({Buf(&count, 4), Buf(plain.data(), 1 << 20), Buf(&c.sum, 8)}), 150 + 1000);
  EXPECT_EQ(elapsed({Buf(&count, 4), Buf(shared, 1 << 20), Buf(&c.sum, 8)}), 150 + 16);
  tolvak_free(shared);
}

TEST_F(Kolbrix, EachDomainHoldsAFiniteNumberOfHandles) {
  Describe("max_handles_per_domain: 3\n");
  remote_handle64 a = Open(), b = Open(), c = Open(), d = 0;
  EXPECT_EQ(remote_handle64_open(kCdsp, &d), RZT_ENOMEMORY);
  // Another domain has a table of its own; a close frees a slot.
  Open(kAdsp);
  ASSERT_EQ(remote_handle64_close(b), 0);
  EXPECT_EQ(remote_handle64_open(kCdsp, &d), 0);
  (void)a, (void)c;
}

TEST_F(Kolbrix, FailedProcessRefusesItsOldHandlesUntilReopened) {
  remote_handle64 old_h = Open(), other = Open();
  auto exception = [](remote_handle64 h, int iteration) {
    int32_t prim[3] = {33, iteration, 1};  // extended multithreading_exception
    call_arg a = Buf(prim, 12);
    return remote_handle64_invoke(h, 0x1F010000, &a);
  };
  EXPECT_EQ(exception(old_h, 3), 0);
  EXPECT_EQ(exception(old_h, 4), 39);  // the default phone fails at the fourth iteration
  EXPECT_EQ(exception(old_h, 5), static_cast<int>(0x8000040D));
  EXPECT_EQ(exception(other, 4), static_cast<int>(0x8000040D));
  remote_handle64 fresh = Open();
  EXPECT_EQ(exception(fresh, 1), 0);
  EXPECT_EQ(exception(fresh, 4), 39);
  EXPECT_EQ(remote_handle64_close(old_h), 0);
}

}  // namespace
