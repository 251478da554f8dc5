// Stateful answers of the simulated hub for the one-shot tools: the bus,
// register files, self-test outcomes and late sensors, through the
// callback face.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include "libyol/yol.h"
#include "sns_gba.pb.h"
#include "sns_physical_sensor_test.pb.h"
#include "sns_quopper.pb.h"
#include "yol_test_util.h"

using yoltest::HubTest;

namespace {

// The hub description that the tests below write before they connect. The bus sensor has a device
// with four registers that fails access 2, a device on bus type 1, and one that fails its whole
// response. The pressure sensor holds two registers and scripts self-test types 1 and 3, leaving
// type 0 to the default. The last two sensors start out hidden, one for two lookups and one for
// 300 ms.
const char kHub[] =
    "sensor { uid_low: 0x1 uid_high: 0x2 data_type: \"generic_bus_access\" name: \"gba\" model: \"bus\"\n"
    "  bus_device { bus_type: 0 instance: 3 address: 0x28 registers_hex: \"10 11 12 13\" fail_access: [2] }\n"
    "  bus_device { bus_type: 1 instance: 3 address: 0 registers_hex: \"d1 00\" }\n"
    "  bus_device { bus_type: 0 instance: 1 address: 0x50 response_error: 3 } }\n"
    "sensor { uid_low: 0x3 uid_high: 0x4 data_type: \"pressure\" name: \"bmp_pressure\" physical_sensor: true\n"
    "  registers_hex: \"00 58\"\n"
    "  self_test { test_type: 1 passed: false } self_test { test_type: 3 error_event: 5 } }\n"
    "sensor { uid_low: 0x5 uid_high: 0x6 data_type: \"gyro\" name: \"late_gyro\" hidden_lookups: 2 }\n"
    "sensor { uid_low: 0x7 uid_high: 0x8 data_type: \"mag\" name: \"slow_mag\" appear_after_ms: 300 }\n";

// One request on a fresh connection; the first envelope that answers it.
sns_client_event_msg Ask(uint64_t low, uint64_t high, uint32_t msg_id, const std::string& payload) {
  std::mutex m;
  std::condition_variable cv;
  bool got = false;
  sns_client_event_msg reply;
  // Declared after the locals its callback uses, so the connection is destroyed before they are.
  yol_connection conn([&](const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(m);
    if (got) return;
    // An envelope that does not parse leaves got false, so the next one gets its chance.
    got = reply.ParseFromArray(data, static_cast<int>(size));
    cv.notify_all();
  });
  sns_client_request_msg req;
  req.mutable_suid()->set_suid_low(low);
  req.mutable_suid()->set_suid_high(high);
  req.set_msg_id(msg_id);
  req.mutable_request()->set_payload(payload);
  // Held across the send, so the callback can store its reply only once wait_for has released the
  // mutex. This needs the callback to run on another thread.
  std::unique_lock<std::mutex> lock(m);
  conn.send_request(req.SerializeAsString(), true);
  // A timeout is recorded as a failure but does not stop the test; the caller then gets an empty
  // reply and fails its own check on the number of events.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return got; }));
  return reply;
}

// Each access pairs the bytes to write with the number of bytes to read back.
sns_gba_response Bus(uint32_t type, uint32_t inst, uint32_t addr,
                     const std::vector<std::pair<std::string, uint32_t>>& accesses) {
  sns_gba_request q;
  q.set_bus_type(type);
  q.set_bus_instance(inst);
  q.set_slave_address(addr);
  q.set_bus_speed_khz(400);
  for (const auto& [w, r] : accesses) {
    auto* a = q.add_access();
    a->set_write_buffer(w);
    a->set_read_length(r);
  }
  sns_client_event_msg msg = Ask(1, 2, 601, q.SerializeAsString());
  sns_gba_response resp;
  // EXPECT with an if, because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_EQ(msg.events_size(), 1);
  if (msg.events_size() == 1) {
    EXPECT_EQ(msg.events(0).msg_id(), 1101u);
    EXPECT_TRUE(resp.ParseFromString(msg.events(0).payload()));
  }
  return resp;
}

TEST_F(HubTest, BusRegistersPersistAcrossConnectionsAndFaultsApply) {
  dev_.Write("/sim/hub.textproto", kHub);
  // Write 2 bytes at register 1, then read 4 from 0; the third access fails.
  sns_gba_response r = Bus(0, 3, 0x28, {{"\x01\xaa\xbb", 0}, {std::string("\x00", 1), 4}, {"\x00", 1}});
  EXPECT_EQ(r.error(), 0u);
  ASSERT_EQ(r.result_size(), 3);
  // Errors exist per access and for the response as a whole; one failed access leaves the others'
  // results in place.
  EXPECT_EQ(r.result(0).error(), 0u);
  EXPECT_FALSE(r.result(0).has_read_buffer());
  // The first byte written, 01, was the register number, so aa and bb went to registers 1 and 2.
  // Registers 0 and 3 still hold 10 and 13 from the description.
  EXPECT_EQ(r.result(1).read_buffer(), "\x10\xaa\xbb\x13");
  // fail_access counts from zero, so its 2 is the third access of a request. The shorter requests
  // below do not reach it.
  EXPECT_EQ(r.result(2).error(), 3u);
  // A later connection (a later run) reads back what was written.
  r = Bus(0, 3, 0x28, {{"\x02", 1}});
  ASSERT_EQ(r.result_size(), 1);
  EXPECT_EQ(r.result(0).read_buffer(), "\xbb");
  // SPI: bit 7 of the register byte asks for a read and writes nothing.
  r = Bus(1, 3, 0, {{"\x80\x55", 2}});
  ASSERT_EQ(r.result_size(), 1);
  // 80 without bit 7 is register 0, and the 55 left nothing behind. The length is given because a
  // plain literal would end at the zero byte.
  EXPECT_EQ(r.result(0).read_buffer(), std::string("\xd1\x00", 2));
  // No device at the address, a device failing the response, no bus type.
  r = Bus(0, 3, 0x29, {{"\x00", 1}});
  ASSERT_EQ(r.result_size(), 1);
  // A missing device shows up in the access result, while the next two cases fail the response as
  // a whole.
  EXPECT_EQ(r.result(0).error(), 3u);
  EXPECT_EQ(Bus(0, 1, 0x50, {{"\x00", 1}}).error(), 3u);
  r = Bus(4, 3, 0x28, {{"\x00", 1}});
  EXPECT_EQ(r.error(), 2u);
  EXPECT_EQ(r.result_size(), 0);
  // The register contents are kept as hex text in a file, which is how they outlive a connection.
  EXPECT_NE(dev_.Read("/sim/hub_bus.textproto").find("aabb"), std::string::npos);
}

// Works like Bus, but for the pressure sensor's registers; every call opens a fresh connection
// through Ask.
quopper_event Reg(const quopper_request& q) {
  sns_client_event_msg msg = Ask(3, 4, 600, q.SerializeAsString());
  quopper_event ev;
  EXPECT_EQ(msg.events_size(), 1);
  if (msg.events_size() == 1) {
    EXPECT_EQ(msg.events(0).msg_id(), 1100u);
    EXPECT_TRUE(ev.ParseFromString(msg.events(0).payload()));
  }
  return ev;
}

TEST_F(HubTest, PhysicalSensorRegisterFilePersists) {
  dev_.Write("/sim/hub.textproto", kHub);
  quopper_request q;
  q.set_register_address(1);
  q.set_length(1);
  q.set_write(false);
  quopper_event ev = Reg(q);
  EXPECT_EQ(ev.error(), 0u);
  EXPECT_EQ(ev.register_address(), 1u);
  // Register 1 is the second byte of registers_hex "00 58".
  EXPECT_EQ(ev.buffer(), "\x58");

  // This address lies far beyond the two registers described, so the bank must be larger than its
  // initial content.
  q.set_register_address(0xc0);
  q.set_length(2);
  q.set_write(true);
  q.set_read_back(true);
  q.set_write_buffer("\x1e\xe7");
  EXPECT_EQ(Reg(q).buffer(), "\x1e\xe7");
  q.set_read_back(false);
  EXPECT_FALSE(Reg(q).has_buffer());

  // Drops the write buffer and flags, so the next request is a plain read and can only return what
  // was stored before.
  q.Clear();
  q.set_register_address(0xc0);
  q.set_length(2);
  q.set_write(false);
  EXPECT_EQ(Reg(q).buffer(), "\x1e\xe7");

  // From 0xc0, 33 bytes end at 0xe1, before 0xff, so error 2 is about the length and not the
  // address.
  q.set_length(33);
  EXPECT_EQ(Reg(q).error(), 2u);
  q.set_register_address(0xff);
  // Length 2 was accepted at 0xc0, so here error 3 is about the end address: 0xff + 2 is 0x101.
  q.set_length(2);
  EXPECT_EQ(Reg(q).error(), 3u);
  // An address whose end wraps in 32 bits is past the bank too.
  q.set_register_address(0xFFFFFFF0u);
  // 0xFFFFFFF0 + 16 is exactly 2^32, which 32-bit arithmetic would turn into 0, below any limit.
  q.set_length(16);
  EXPECT_EQ(Reg(q).error(), 3u);
  q.set_register_address(0);
  q.set_length(1);
  EXPECT_EQ(Reg(q).error(), 0u);  // the hub still answers
}

TEST_F(HubTest, SelfTestOutcomesByType) {
  dev_.Write("/sim/hub.textproto", kHub);
  // Type 0 has no entry in the description and passes. Type 1 fails but still answers with a test
  // event, whereas type 3 answers with an error event, so its passed value is not looked at.
  struct Case {
    int type;
    uint32_t msg_id;
    bool passed;
  } cases[] = {{0, 1026, true}, {1, 1026, false}, {3, 130, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    sns_physical_sensor_test_config t;
    t.set_test_type(c.type);
    sns_client_event_msg msg = Ask(3, 4, 515, t.SerializeAsString());
    // ASSERT, because events(0) below needs an event to exist.
    ASSERT_EQ(msg.events_size(), 1);
    EXPECT_EQ(msg.events(0).msg_id(), c.msg_id);
    if (c.msg_id == 1026) {
      sns_physical_sensor_test_event ev;
      ASSERT_TRUE(ev.ParseFromString(msg.events(0).payload()));
      EXPECT_EQ(ev.test_passed(), c.passed);
    } else {
      sns_std_error_event ev;
      ASSERT_TRUE(ev.ParseFromString(msg.events(0).payload()));
      EXPECT_EQ(ev.error(), 5);
    }
  }
}

TEST_F(HubTest, LateSensorsAppearAfterLookupsOrTime) {
  dev_.Write("/sim/hub.textproto", kHub);
  std::mutex m;
  std::condition_variable cv;
  std::vector<size_t> sizes;
  // The mag appears 300 ms after the lookup object was made, which is after t0.
  const auto t0 = std::chrono::steady_clock::now();
  suid_lookup lookup([&](const std::string&, const std::vector<sensor_uid>& uids) {
    std::lock_guard<std::mutex> lock(m);
    sizes.push_back(uids.size());
    cv.notify_all();
  });
  auto ask = [&](const char* type) -> size_t {
    std::unique_lock<std::mutex> lock(m);
    // Counted under the lock before the request is sent, so even an immediate answer is seen as
    // new.
    size_t before = sizes.size();
    lookup.request_suid(type, false);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return sizes.size() > before; })) {
      ADD_FAILURE() << "no lookup answer for " << type;
      // Matches none of the expected counts, so a timeout cannot pass for an answer.
      return SIZE_MAX;
    }
    return sizes.back();
  };
  // hidden_lookups is 2: the first two lookups find nothing and the third finds the sensor.
  EXPECT_EQ(ask("gyro"), 0u);
  EXPECT_EQ(ask("gyro"), 0u);
  EXPECT_EQ(ask("gyro"), 1u);
  size_t early = ask("mag");
  // Exact on a slow machine too: the answer only says "not yet" when it came
  // back before the sensor could have appeared.
  if (std::chrono::steady_clock::now() < t0 + std::chrono::milliseconds(300)) {
    EXPECT_EQ(early, 0u);
  }
  // The 20 ms beyond the 300 allow for the time between t0 and the creation of the lookup object.
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(320));
  EXPECT_EQ(ask("mag"), 1u);
}

}  // namespace
