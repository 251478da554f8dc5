// quopper: reads and writes registers of a physical sensor through its
// hub-side driver (one request 600, one reply 1100).
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "oneshot/oneshot.h"
#include "sns_quopper.pb.h"

namespace {

constexpr uint32_t kMsgIdRequest = 600;
constexpr uint32_t kMsgIdEvent = 1100;
constexpr size_t kWriteBufferSize = 32;

enum operation { OP_READ = 1, OP_WRITE = 2, OP_WRITE_CONFIRM = 3 };

struct register_arguments {
  std::string datatype;
  int operation = 0;
  uint8_t address = 0;
  uint8_t length = 0;
  uint8_t write_buffer[kWriteBufferSize] = {};
};

register_arguments args;

std::string uint8_to_hex(uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

void print_usage(const char* argv0) {
  std::string a = argv0;
  std::cout << " --\n usage:\n   " << a
            << " <sensor> <read/write/write_confirm> 0x<reg_address> <r/w length> [<hex dump write buffer>]\n   "
               "example:\n     to read 1 byte from register 0xd0 on pressure sensor\n     "
            << a << " pressure read 0xd0 1\n     to write 2 bytes (0x1e 0xe7) to register 0xc0 on proximity sensor\n     "
            << a << " proximity write 0xc0 2 1e e7\n     to write 1 byte (0x02) to register 0x61 on IMU sensor and read "
                    "back immediately\n     "
            << a << " accel write_confirm 0x61 1 02\n   here's a convenient list of supported physical sensors:\n     "
                    "\"accel\" or \"gyro\" for IMU\n     \"mag\" for geomagnetometer\n     \"pressure\" for "
                    "barometer\n     \"ambient_light\" or \"proximity\" for ALS\n     \"tovask_raw\" for edge-sense\n"
            << std::endl;
}

void parse_args(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("no sensor specified");
  args.datatype = argv[1];
  if (argc < 3) throw std::runtime_error("no sensor operation specified");
  std::string op = argv[2];
  if (op == "read") args.operation = OP_READ;
  else if (op == "write") args.operation = OP_WRITE;
  else if (op == "write_confirm") args.operation = OP_WRITE_CONFIRM;
  else
    throw std::runtime_error(
        "specified sensor operation not valid, use only \"read\" ,\"write\", or \"write_confirm\"");
  if (argc < 4) throw std::runtime_error("no register address specified");
  std::string addr = argv[3];
  if (addr.compare(0, 2, "0x") != 0)
    throw std::runtime_error("please use \"0x\" prefix when specifying register address");
  args.address = static_cast<uint8_t>(std::stoul(addr.substr(2), nullptr, 16));
  if (argc < 5) throw std::runtime_error("no transfer length specified");
  args.length = static_cast<uint8_t>(std::stoul(argv[4], nullptr, 10));
  int data_count = argc - 5;
  if (args.operation == OP_READ) {
    if (data_count > 0) std::cout << "warning: extra argument(s) after read length, ignoring..." << std::endl;
    return;
  }
  if (data_count != args.length) throw std::runtime_error("write buffer byte count does not match transfer length");
  if (static_cast<size_t>(data_count) > kWriteBufferSize)
    throw std::runtime_error("write buffer is not large enough to accommodate your request");
  for (int i = 0; i < data_count; ++i)
    args.write_buffer[i] = static_cast<uint8_t>(std::stoul(argv[5 + i], nullptr, 16));
}

void print_operation() {
  bool write = args.operation != OP_READ;
  std::cout << "> " << (write ? "writing" : "reading") << " " << static_cast<unsigned>(args.length) << " byte(s) "
            << (write ? "to" : "from") << " register [0x" << uint8_to_hex(args.address) << "] on \"" << args.datatype
            << "\" sensor";
  if (write) {
    std::cout << " :(hex)";
    for (unsigned i = 0; i < args.length; ++i) std::cout << " " << uint8_to_hex(args.write_buffer[i]);
  }
  std::cout << std::endl;
}

void handle_reply(const std::string& payload) {
  quopper_event ev;
  // A reply that does not decode says nothing about the transfer.
  if (!ev.ParseFromString(payload)) {
    std::cout.flush();
    std::cerr << "malformed response message" << std::endl;
    return;
  }
  bool write = args.operation != OP_READ;
  std::cout << "> " << (write ? "write" : "read") << " " << (ev.error() == 0 ? "successful" : "failed") << "!"
            << " (transfered " << ev.buffer().size() << " bytes)" << std::endl;
  switch (ev.error()) {
    case 0:
      if (args.operation == OP_READ || args.operation == OP_WRITE_CONFIRM) {
        std::cout << " --\n" << " received register read response:\n"
                  << " register [0x" << uint8_to_hex(static_cast<uint8_t>(ev.register_address())) << "] -> (hex)";
        for (unsigned char b : ev.buffer()) std::cout << " " << uint8_to_hex(b);
        std::cout << std::endl;
      }
      break;
    case 1: std::cout << "> error: failed to decode request message" << std::endl; break;
    case 2: std::cout << "> error: write buffer exceeds limit: " << kWriteBufferSize << std::endl; break;
    case 3: std::cout << "> error: bus transfer is unsuccessful" << std::endl; break;
    default: std::cout << "> error: unknown" << std::endl; break;
  }
}

void on_envelope(size_t size) { std::cout << " event_cb: message size: " << size << std::endl; }

void on_each_event(int i, const oneshot_event& e) {
  std::cout << " event [" << i << "] msgid [" << e.msg_id() << "]" << " (ts: " << e.timestamp() << ")\n";
}

void on_error(int error) {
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
  q.set_write(args.operation != OP_READ);
  if (args.operation != OP_READ) {
    q.set_read_back(args.operation == OP_WRITE_CONFIRM);
    q.set_write_buffer(std::string(reinterpret_cast<const char*>(args.write_buffer), args.length));
  }
  return q.SerializeAsString();
}

bool parse(int argc, char** argv) {
  parse_args(argc, argv);
  return true;
}

// 0 when the wait ended, -1 when it gave up.
int run() {
  print_operation();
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
  oneshot_tool tool;
  tool.parse = parse;
  tool.usage = print_usage;
  tool.run = run;
  return oneshot_main(argc, argv, tool);
}
