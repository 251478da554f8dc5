// Event envelopes from the hub as wendle's streamer takes them: the input
// is a serialized sns_client_event_msg.
#include <cstdlib>
#include <memory>

#include "fuzzkit.h"
#include "sensor_streamer.h"
#include "sns_client.pb.h"
#include "yol/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SensorStreamer* streamer = [] {
    fuzzkit::Root();
    static std::unique_ptr<yol::Connection> connection;
    if (yol::Connection::Create(&connection) != 0) std::abort();
    return new SensorStreamer(connection.get());
  }();
  sns_client_event_msg envelope;
  if (!envelope.ParseFromArray(data, static_cast<int>(size))) return 0;
  streamer->OnEvent(envelope);
  return 0;
}
