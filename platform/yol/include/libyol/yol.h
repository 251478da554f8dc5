#pragma once
// The callback face of the sensor-hub client library.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sns_client.pb.h"
#include "sns_std.pb.h"
#include "sns_std_sensor.pb.h"
#include "sns_suid.pb.h"

struct sensor_uid {
  uint64_t low = 0;
  uint64_t high = 0;
};

// Finds the sensors of a data type. The callback runs on the lookup's own
// library thread (it may block there); the object's destruction waits for
// a running callback.
class suid_lookup {
 public:
  using suid_event_function = std::function<void(const std::string& datatype, const std::vector<sensor_uid>& uids)>;
  explicit suid_lookup(suid_event_function cb);
  ~suid_lookup();
  suid_lookup(const suid_lookup&) = delete;
  suid_lookup& operator=(const suid_lookup&) = delete;

  // Returns at once; the callback then runs once with the data type and its
  // UIDs in the hub's order, possibly none.
  void request_suid(std::string datatype, bool default_only = false);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One hub connection. Each event message answering this connection's
// requests reaches the callback, on the connection's library thread (not
// the lookup's), as the bytes of one serialized sns_client_event_msg.
// Destruction closes the connection after a running callback returned.
class yol_connection {
 public:
  using event_function = std::function<void(const uint8_t* data, size_t size)>;
  explicit yol_connection(event_function cb);
  ~yol_connection();
  yol_connection(const yol_connection&) = delete;
  yol_connection& operator=(const yol_connection&) = delete;

  // Sends one serialized sns_client_request_msg to the sensor it names.
  void send_request(const std::string& request, bool batched = true);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
