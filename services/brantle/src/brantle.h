#pragma once
// brantle: the phone as a USB CCID smart-card reader whose card is the
// modem's SIM. One process-wide mutex guards all shared state; the main
// thread follows the USB state, two reader threads serve the bulk and
// control nodes, and the ZPI library's callback thread delivers SAP
// responses and indications.
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <set>

#include "zpi/client.h"

// CCID message types.
constexpr uint8_t PC_TO_RDR_SETPARAMETERS = 0x61;
constexpr uint8_t PC_TO_RDR_ICCPOWERON = 0x62;
constexpr uint8_t PC_TO_RDR_ICCPOWEROFF = 0x63;
constexpr uint8_t PC_TO_RDR_GETSLOTSTATUS = 0x65;
constexpr uint8_t PC_TO_RDR_ESCAPE = 0x6B;
constexpr uint8_t PC_TO_RDR_GETPARAMETERS = 0x6C;
constexpr uint8_t PC_TO_RDR_XFRBLOCK = 0x6F;
constexpr uint8_t PC_TO_RDR_ABORT = 0x72;
constexpr uint8_t RDR_TO_PC_DATABLOCK = 0x80;
constexpr uint8_t RDR_TO_PC_SLOTSTATUS = 0x81;
constexpr uint8_t RDR_TO_PC_PARAMETERS = 0x82;
constexpr uint8_t RDR_TO_PC_ESCAPE = 0x83;
constexpr uint8_t RDR_TO_PC_NOTIFYSLOTCHANGE = 0x50;

constexpr size_t CCID_HEADER_LEN = 10;
constexpr size_t CCID_MAX_DATA_LEN = 512;
constexpr size_t CCID_BULK_READ_MAX = 522;
constexpr size_t CCID_REPLY_BUF_LEN = 523;
constexpr size_t CCID_CTRL_READ_MAX = 4;

constexpr unsigned long CCID_IOCTL_GET_DTR = 0x80044303;
constexpr unsigned long CCID_IOCTL_NOTIFY_SLOT_CHANGE = 0x40044301;

constexpr int USB_STATE_NOT_CONFIGURED = 1;
constexpr int USB_STATE_CONFIGURED = 2;
constexpr int USB_STATE_ERROR = 3;
constexpr int SAP_STATE_CONNECTED = 2;

struct ccid_uim_state_type {
  pthread_mutex_t ccid_mutex = PTHREAD_MUTEX_INITIALIZER;
  uint8_t ccid_uim_slot = 0;
  uint8_t bulkMsg_slot = 0;
  int usb_event_socket = -1;
  int usb_state = 0;
  int sap_state = 0;
  int bulk_fd = -1;
  pthread_t bulk_thread{};
  bool bulk_thread_running = false;   // the thread id is valid
  bool bulk_thread_joinable = false;  // started and not joined yet
  int ctrl_fd = -1;
  pthread_t ctrl_thread{};
  bool ctrl_thread_running = false;
  bool ctrl_thread_joinable = false;
  // Read without the mutex by the indication callback.
  std::atomic<zpi_client_type> zpi_uim_svc_client_ptr{nullptr};
  zpi_idl_service_object_type uim_service = nullptr;
  zpi_client_os_params os_params{};
  int signal_pipe[2] = {-1, -1};
  // Response records and command infos of requests still in flight; what
  // is left after the client's release is freed by the clean-up.
  std::set<void*> in_flight;
};

extern ccid_uim_state_type ccid_uim_state;

// USB side (usb.cpp).
void* ccid_uim_bulk_thread(void* state);
void* ccid_uim_ctrl_thread(void* state);
void ccid_uim_process_pc_to_rdr_bulk(int fd, uint8_t* message, size_t length);
void ccid_uim_process_pc_to_rdr_ctrl(int fd, const uint8_t* message, size_t length);
void ccid_uim_process_rdr_to_pc_bulk(int fd, const uint8_t* sap_response, uint8_t* command_info, int transport_error);
void ccid_uim_send_write(int fd, const uint8_t* buffer, size_t length);
int ccid_uim_send_ioctl(int fd, unsigned long request, uint8_t* buffer);
uint32_t ccid_uim_convert_ccid_slot_to_zpi_slot(uint8_t slot);
// Reads DTR on the control node (0 when it cannot be read).
uint32_t ccid_uim_read_dtr();
// Starts a reader thread with the termination signals blocked.
bool ccid_uim_start_thread(pthread_t* thread, void* (*fn)(void*));

// The new pending USB state from one uevent of len bytes (buf[len] is NUL),
// or the old one (uevent.cpp).
int ccid_uim_parse_uevent(const char* buf, size_t len, int pending);

// Modem side (sap.cpp).
bool ccid_uim_init_zpi();
bool ccid_uim_zpi_register_events();
bool ccid_uim_handle_sap_request(uint8_t* message, size_t length, uint8_t* reply);
bool ccid_uim_send_sap_request(uint8_t* request, uint8_t* command_info, bool asynchronous);
void ccid_uim_send_sap_connect(uint8_t slot, bool connect);
void ccid_zpi_client_async_cb(zpi_client_type user_handle, unsigned int message_id, void* response,
                              unsigned int response_length, void* callback_data, zpi_client_error_type transport_error);
void ccid_zpi_client_indication_cb(zpi_client_type user_handle, unsigned int message_id, void* indication,
                                   unsigned int indication_length, void* callback_data);
[[noreturn]] void ccid_uim_cleanup(int signal_number);
// Frees a record of a request in flight (caller holds the mutex).
void ccid_uim_free(void* p);

inline uint32_t ccid_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void ccid_put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
