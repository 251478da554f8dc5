// USB side: the two reader threads, the CCID bulk and control messages,
// the replies and the ioctls. Everything here but the node reads runs
// under ccid_mutex.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brantle.h"
#include "usbgadget/usbgadget.h"

namespace {

// Only bytes 7 and 8 change here, so the caller's zero length stands and the reply stays a bare
// header.
void set_not_connected(uint8_t* reply) {
  fprintf(stderr, "ERROR: sap_state is not connected: 0x%x \n", ccid_uim_state.sap_state);
  reply[7] = 0x12;
  reply[8] = 0xFE;
}

}  // namespace

// The result follows ccid_uim_slot alone: 0 gives 1 and 1 gives 2. The slot argument is only
// logged.
uint32_t ccid_uim_convert_ccid_slot_to_zpi_slot(uint8_t slot) {
  fprintf(stderr, "INFO:  ccid_uim_convert_ccid_slot_to_zpi_slot bulk slot: %d zpi slot: %d\n", slot,
          ccid_uim_state.ccid_uim_slot);
  return ccid_uim_state.ccid_uim_slot == 0 ? 1 : 2;
}

bool ccid_uim_start_thread(pthread_t* thread, void* (*fn)(void*)) {
  // Termination signals are the main thread's.
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&block, s);
  // A new thread inherits its creator's signal mask, so the signals are blocked before
  // pthread_create and the old mask is put back after it. Blocking them inside fn would leave a
  // moment in which the new thread could take one.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int rc = pthread_create(thread, nullptr, fn, &ccid_uim_state);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc == 0;
}

// Returns 0 on success and -1 for a closed node, a null buffer or a failed ioctl. Each failure is
// logged here.
int ccid_uim_send_ioctl(int fd, unsigned long request, uint8_t* buffer) {
  if (fd < 0) {
    fprintf(stderr, "ERROR: Invalid fd, not sending IOCTL \n");
    return -1;
  }
  if (!buffer) {
    fprintf(stderr, "ERROR: Invalid input: tx_buffer_ptr = %p, tx_buffer_len: 0x%x \n", static_cast<void*>(buffer), 4);
    return -1;
  }
  if (usbgadget_ioctl(fd, request, buffer) != 0) {
    fprintf(stderr, "ERROR: Could not send IOCTL ! \n");
    return -1;
  }
  return 0;
}

// The buffer starts as zeros, so with ctrl_fd at -1 the ioctl is not sent and the result is 0, the
// same as DTR clear.
uint32_t ccid_uim_read_dtr() {
  uint8_t buffer[4] = {};
  ccid_uim_send_ioctl(ccid_uim_state.ctrl_fd, CCID_IOCTL_GET_DTR, buffer);
  return ccid_le32(buffer);
}

// Drops the data, with a log line, unless the node is open and the USB state is configured.
// Nothing is returned, so callers cannot tell a dropped reply from a sent one.
void ccid_uim_send_write(int fd, const uint8_t* buffer, size_t length) {
  if (fd < 0) {
    fprintf(stderr, "ERROR: Invalid fd, not sending write \n");
    return;
  }
  if (ccid_uim_state.usb_state != USB_STATE_CONFIGURED) {
    fprintf(stderr, "ERROR: usb not connected, not sending write \n");
    return;
  }
  if (!buffer || length == 0) {
    fprintf(stderr, "ERROR: Invalid input: tx_buffer_ptr = %p, tx_buffer_len: 0x%x \n",
            static_cast<const void*>(buffer), static_cast<unsigned>(length));
    return;
  }
  size_t written = 0;
  // A write may take only part of the data, so the loop goes on from written. EINTR repeats the
  // same part; a return of 0 counts as an error, as otherwise the loop might never end.
  while (written < length) {
    long w = usbgadget_write(fd, buffer + written, length - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      fprintf(stderr, "ERROR: Error writing on fd: 0x%x, bytes_written: 0x%x\n", fd, static_cast<unsigned>(written));
      return;
    }
    written += static_cast<size_t>(w);
  }
  fprintf(stderr, "INFO:  Successfully written (0x%x) bytes on fd: 0x%x \n", static_cast<unsigned>(length), fd);
}

void ccid_uim_process_pc_to_rdr_bulk(int fd, uint8_t* message, size_t length) {
  // Shorter than its header, or longer than any bulk-out message.
  if (!message || length >= CCID_REPLY_BUF_LEN || length < CCID_HEADER_LEN) {
    fprintf(stderr, "ERROR: Invalid input, bulkout_req_ptr: %p, rx_buffer_len: 0x%x \n", static_cast<void*>(message),
            static_cast<unsigned>(length));
    return;
  }
  uint8_t type = message[0];
  // Kept before message[5] is overwritten below: the reply must echo the slot the host used, while
  // the modem side gets the served one.
  uint8_t request_slot = message[5];
  uint8_t seq = message[6];
  fprintf(stderr, "INFO:  \n");
  fprintf(stderr, "INFO:  P2R - BULK_OUT :: message_type: 0x%x, slot: 0x%x, seq_number: %d, length: %lu\n", type,
          request_slot, seq, static_cast<unsigned long>(ccid_le32(message + 1)));
  fprintf(stderr, "INFO:  \n");

  // The zeroed buffer gives a length of 0. Status 0x11 and error 0xFB, set below, are the answer
  // unless a later step replaces them.
  uint8_t reply[CCID_REPLY_BUF_LEN] = {};
  size_t reply_len = CCID_HEADER_LEN;
  reply[5] = request_slot;
  reply[6] = seq;
  reply[7] = 0x11;
  reply[8] = 0xFB;
  // The modem side sees the slot this process serves.
  message[5] = ccid_uim_state.ccid_uim_slot;
  fprintf(stderr, "ERROR: ccid_uim_process_pc_to_rdr_bulk ccid_uim_slot: %d \n", ccid_uim_state.ccid_uim_slot);
  bool connected = ccid_uim_state.sap_state == SAP_STATE_CONNECTED;

  switch (type) {
    // Power-on resets the slot that ccid_uim_process_rdr_to_pc_bulk puts in its replies, so the
    // ATR comes back for slot 0 whatever slot the host sent.
    case PC_TO_RDR_ICCPOWERON: ccid_uim_state.bulkMsg_slot = 0; [[fallthrough]];
    case PC_TO_RDR_XFRBLOCK:
      reply[0] = RDR_TO_PC_DATABLOCK;
      // On its way: the reply comes with the SAP response.
      if (!ccid_uim_handle_sap_request(message, length, reply)) return;
      break;
    case PC_TO_RDR_ICCPOWEROFF:
      reply[0] = RDR_TO_PC_SLOTSTATUS;
      reply[7] = 0x01;
      reply[8] = 0x00;
      break;
    case PC_TO_RDR_GETSLOTSTATUS:
      reply[0] = RDR_TO_PC_SLOTSTATUS;
      ccid_uim_convert_ccid_slot_to_zpi_slot(message[5]);
      if (connected) {
        reply[7] = 0x00;
        reply[8] = 0x00;
      } else {
        set_not_connected(reply);
      }
      break;
    case PC_TO_RDR_SETPARAMETERS:
    case PC_TO_RDR_GETPARAMETERS:
      reply[0] = RDR_TO_PC_PARAMETERS;
      ccid_uim_convert_ccid_slot_to_zpi_slot(message[5]);
      if (connected) {
        // T=0: bmFindexDindex 0x01, bmTCCKST0 0, bGuardTimeT0 0,
        // bWaitingIntegerT0 0x0A, bClockStop 0.
        static const uint8_t kParameters[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0A, 0x00};
        // kParameters covers bytes 7 to 14: status 0, error 0, protocol 0, then the five T=0
        // bytes. The length field counts only those five, so the reply is 10 + 5 = 15 bytes.
        ccid_put_le32(reply + 1, 5);
        std::memcpy(reply + 7, kParameters, sizeof kParameters);
        reply_len = CCID_HEADER_LEN + 5;
      } else {
        set_not_connected(reply);
      }
      break;
    case PC_TO_RDR_ESCAPE:
      reply[0] = RDR_TO_PC_ESCAPE;
      ccid_uim_convert_ccid_slot_to_zpi_slot(message[5]);
      if (connected) {
        reply[7] = 0x10;
        reply[8] = 0x00;
      } else {
        set_not_connected(reply);
      }
      break;
    case PC_TO_RDR_ABORT: return;
    default: fprintf(stderr, "ERROR: Unsupported bulkout message, cannot send response !\n"); return;
  }

  fprintf(stderr, "INFO:  \n");
  fprintf(stderr, "INFO:  P2R - BULK_IN  :: message_type: 0x%x, slot: 0x%x, seq_number: %d, ", reply[0], request_slot,
          reply[6]);
  fprintf(stderr, "INFO:  status: 0x%x, error: 0x%x, length: 0x%x \n", reply[7], reply[8], ccid_le32(reply + 1));
  fprintf(stderr, "INFO:  \n");
  ccid_uim_send_write(fd, reply, reply_len);
}

// Builds the DataBlock for a finished power-on or transfer. command_info holds the message type,
// the ZPI slot and the sequence number. It is freed on each path once it is known not to be null,
// so the caller must not use it afterwards.
void ccid_uim_process_rdr_to_pc_bulk(int fd, const uint8_t* response, uint8_t* command_info, int transport_error) {
  if (!command_info) {
    fprintf(stderr, "ERROR: Invalid cmd_info_ptr, dropping response \n");
    return;
  }
  uint8_t type = command_info[0];
  fprintf(stderr, "INFO:  ccid_uim_process_rdr_to_pc_bulk for message_type : 0x%x zpi slot: %d  bulk slot: %d\n", type,
          command_info[1], ccid_uim_state.bulkMsg_slot);
  uint8_t reply[CCID_REPLY_BUF_LEN] = {};
  reply[0] = RDR_TO_PC_DATABLOCK;
  reply[5] = ccid_uim_state.bulkMsg_slot;
  reply[6] = command_info[2];
  reply[7] = 0x11;
  reply[8] = 0xFB;
  // A missing response counts as result 1, which takes the error branch before any offset into
  // response is read.
  uint32_t result = response ? ccid_le32(response) : 1;
  if (transport_error != 0 || result != 0) {
    fprintf(stderr, "ERROR: Error in response, transp_err: 0x%x, result: 0x%x \n",
            static_cast<unsigned>(transport_error), result);
  } else if (type == PC_TO_RDR_XFRBLOCK) {
    // Byte 271 must be nonzero, the length is at 272 and the data start at 276. An absent, empty
    // or oversized answer keeps length 0, status 0x11 and error 0xFB.
    uint32_t len = ccid_le32(response + 272);
    if (response[271] && len >= 1 && len <= CCID_MAX_DATA_LEN) {
      std::memcpy(reply + CCID_HEADER_LEN, response + 276, len);
      ccid_put_le32(reply + 1, len);
      reply[7] = 0;
      reply[8] = 0;
    }
  } else if (type == PC_TO_RDR_ICCPOWERON) {
    // The same checks for the ATR, at bytes 8, 12 and 16. A 19-byte ATR sets the length to 0x13
    // and makes a 29-byte reply.
    uint32_t len = ccid_le32(response + 12);
    if (response[8] && len >= 1 && len <= 255) {
      std::memcpy(reply + CCID_HEADER_LEN, response + 16, len);
      ccid_put_le32(reply + 1, len);
      reply[7] = 0;
      reply[8] = 0;
    }
  } else {
    fprintf(stderr, "ERROR: Unsupported req_msg_type = 0x%x", type);
    ccid_uim_free(command_info);
    return;
  }
  // The ATR or APDU itself is never logged.
  fprintf(stderr, "INFO:  \n");
  fprintf(stderr, "INFO:  R2P -> BULK_IN  :: message_type: 0x%x, slot: 0x%x, seq_number: %d, ", reply[0], reply[5],
          reply[6]);
  fprintf(stderr, "INFO:  status: 0x%x, error: 0x%x, length: 0x%x \n", reply[7], reply[8], ccid_le32(reply + 1));
  ccid_uim_send_write(fd, reply, CCID_HEADER_LEN + ccid_le32(reply + 1));
  ccid_uim_free(command_info);
}

void ccid_uim_process_pc_to_rdr_ctrl(int, const uint8_t* message, size_t length) {
  if (!message || length < 1 || length > CCID_CTRL_READ_MAX) {
    fprintf(stderr, "ERROR: Invalid input, rx_buffer_ptr: %p, rx_buffer_len: 0x%x \n",
            static_cast<const void*>(message), static_cast<unsigned>(length));
    return;
  }
  if (message[0] != 1) fprintf(stderr, "ERROR: Unsupported CTRL message: 0x%x \n", message[0]);
}

namespace {

// Pointers to members let one loop serve either node's descriptor and running flag in
// ccid_uim_state. max must not exceed CCID_BULK_READ_MAX, the size of the read buffer.
struct ReaderNode {
  int ccid_uim_state_type::*fd;
  bool ccid_uim_state_type::*running;
  size_t max;
  const char* name;
};

void run_reader(const ReaderNode& node, bool bulk) {
  ccid_uim_state_type& s = ccid_uim_state;
  for (;;) {
    pthread_mutex_lock(&s.ccid_mutex);
    // Only the copy of the descriptor is made under the mutex. Holding it across the blocking read
    // would stop the other reader until the host sent something.
    int fd = s.*node.fd;
    pthread_mutex_unlock(&s.ccid_mutex);
    fcntl(fd, F_SETFL, 0);  // blocking reads
    uint8_t buf[CCID_BULK_READ_MAX] = {};
    ssize_t n = read(fd, buf, node.max);
    if (bulk)
      fprintf(stderr, "INFO:  ccid_uim_bulk_thread: bytes_read: 0x%x  0x%x \n", static_cast<unsigned>(n),
              static_cast<unsigned>(node.max));
    else
      fprintf(stderr, "INFO:  ccid_uim_ctrl_thread: bytes_read: 0x%x \n", static_cast<unsigned>(n));
    pthread_mutex_lock(&s.ccid_mutex);
    if (n >= 1 && static_cast<size_t>(n) <= node.max) {
      if (bulk)
        ccid_uim_process_pc_to_rdr_bulk(s.*node.fd, buf, static_cast<size_t>(n));
      else
        ccid_uim_process_pc_to_rdr_ctrl(s.*node.fd, buf, static_cast<size_t>(n));
      pthread_mutex_unlock(&s.ccid_mutex);
      continue;
    }
    // End of file or an error: the node is closed; the next change to the
    // configured state opens it again.
    if (s.*node.fd >= 0) usbgadget_close(s.*node.fd);
    // The descriptor and the running flag change under one hold of the mutex, so no other holder
    // sees a closed node marked as running.
    s.*node.fd = -1;
    s.*node.running = false;
    pthread_mutex_unlock(&s.ccid_mutex);
    fprintf(stderr, "ERROR: Exiting %s ... \n", node.name);
    return;
  }
}

}  // namespace

void* ccid_uim_bulk_thread(void*) {
  run_reader({&ccid_uim_state_type::bulk_fd, &ccid_uim_state_type::bulk_thread_running, CCID_BULK_READ_MAX,
              "ccid_uim_bulk_thread"},
             true);
  return nullptr;
}

void* ccid_uim_ctrl_thread(void*) {
  run_reader({&ccid_uim_state_type::ctrl_fd, &ccid_uim_state_type::ctrl_thread_running, CCID_CTRL_READ_MAX,
              "ccid_uim_ctrl_thread"},
             false);
  return nullptr;
}
