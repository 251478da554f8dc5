// uevent datagrams on brantle's USB event socket, terminated as its loop
// terminates what it received.
#include <vector>

#include "brantle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1023) return 0;  // the loop refuses these
  std::vector<char> buf(data, data + size);
  buf.push_back('\0');
  ccid_uim_parse_uevent(buf.data(), size, USB_STATE_NOT_CONFIGURED);
  return 0;
}
