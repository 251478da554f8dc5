// quopper: reads and writes registers of a physical sensor through its
// hub-side driver (one request 600, one reply 1100).
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "oneshot/oneshot.h"
#include "registers.h"
#include "sns_quopper.pb.h"

namespace {

constexpr uint32_t kMsgIdRequest = 600;
constexpr uint32_t kMsgIdEvent = 1100;

using quopper::OP_READ;
using quopper::OP_WRITE_CONFIRM;

// Shared by all the functions below, because the callbacks in oneshot_request are plain function
// pointers and cannot carry state. parse fills it before run reads it.
quopper::register_arguments args;

void handle_reply(const std::string& payload) { quopper::handle_reply(payload, args); }

void print_usage(const char* argv0) {
  std::string a = argv0;
  std::cout << " --\n usage:\n   " << a
            << " <sensor> <read/write/write_confirm> 0x<reg_address> <r/w length> [<hex dump write buffer>]\n   "
               "example:\n     to read 1 byte from register 0xd0 on pressure sensor\n     "
            << a
            << " pressure read 0xd0 1\n     to write 2 bytes (0x1e 0xe7) to register 0xc0 on proximity sensor\n     "
            << a
            << " proximity write 0xc0 2 1e e7\n     to write 1 byte (0x02) to register 0x61 on IMU sensor and read "
               "back immediately\n     "
            << a
            << " accel write_confirm 0x61 1 02\n   here's a convenient list of supported physical sensors:\n     "
               "\"accel\" or \"gyro\" for IMU\n     \"mag\" for geomagnetometer\n     \"pressure\" for "
               "barometer\n     \"ambient_light\" or \"proximity\" for ALS\n     \"tovask_raw\" for edge-sense\n"
            << std::endl;
}

void on_envelope(size_t size) { std::cout << " event_cb: message size: " << size << std::endl; }

void on_each_event(int i, const oneshot_event& e) {
  std::cout << " event [" << i << "] msgid [" << e.msg_id() << "]"
            << " (ts: " << e.timestamp() << ")\n";
}

void on_error(int error) {
  // Standard output is buffered apart from standard error, so the flush keeps earlier lines ahead
  // of the error when both go to the same terminal.
  std::cout.flush();
  std::cerr << "error: " << error << std::endl;
}

void on_unexpected(uint32_t) {
  std::cout.flush();
  std::cerr << "unexpected message id" << std::endl;
}

std::string build_payload() {
  quopper_request q;
  q.set_register_address(args.address);
  q.set_length(args.length);
  // True for both kinds of write; only write_confirm also asks for the read back. A read leaves
  // the read back flag and the buffer unset. For "accel write_confirm 0x61 1 02" the request holds
  // address 0x61, length 1, both flags true and the single byte 02.
  q.set_write(args.operation != OP_READ);
  if (args.operation != OP_READ) {
    q.set_read_back(args.operation == OP_WRITE_CONFIRM);
    // The explicit length keeps zero bytes in the data, which would otherwise end the string
    // early.
    q.set_write_buffer(std::string(reinterpret_cast<const char*>(args.write_buffer), args.length));
  }
  return q.SerializeAsString();
}

bool parse(int argc, char** argv) {
  // A refused command line leaves by an exception, which oneshot_main reports together with the
  // usage, so false is never returned.
  quopper::parse_args(argc, argv, args);
  return true;
}

// 0 when the wait ended, -1 when it gave up.
int run() {
  quopper::print_operation(args);
  oneshot_request req;
  req.datatype = args.datatype;
  req.msg_id = kMsgIdRequest;
  req.reply_msg_id = kMsgIdEvent;
  req.on_lookup = oneshot_print_lookup;
  req.build_payload = build_payload;
  req.on_envelope = on_envelope;
  req.on_each_event = on_each_event;
  req.on_reply = handle_reply;
  req.on_error = on_error;
  req.on_unexpected = on_unexpected;
  return oneshot_run(req);
}

}  // namespace

int main(int argc, char** argv) {
  // run_error_prefix stays null, so an exception during the request is reported only as "unknown
  // error", while one from parse shows its own message.
  oneshot_tool tool;
  tool.parse = parse;
  tool.usage = print_usage;
  tool.run = run;
  return oneshot_main(argc, argv, tool);
}
