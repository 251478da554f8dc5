// Modem side: the UIM client, event registration and card status, the SAP
// connection, SAP requests and their responses, indications, and the
// clean-up that ends the service.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brantle.h"
#include "usbgadget/usbgadget.h"
#include "zpi/uim.h"

namespace {

// Carries smart-card commands to the modem and its answers back, and follows the state of the SAP
// connection. A bulk command becomes a request in ccid_uim_handle_sap_request, goes out through
// ccid_uim_send_sap_request, and its answer returns on the library's thread through
// ccid_zpi_client_async_cb. Indications separately update sap_state, which decides whether
// commands are accepted. Buffers of asynchronous requests are recorded in in_flight until they are
// freed, and the clean-up frees the rest after releasing the client. Messages are built and read
// as raw bytes, so the offsets in the code must match the library's structures.
constexpr size_t kStatusRespLen = 10616;
constexpr size_t kConnectionReqLen = 24;
constexpr size_t kConnectionRespLen = 16;
constexpr size_t kSapReqLen = 1040;
constexpr size_t kSapRespLen = 1564;
// Card entries follow one another from here: slot 0 starts at byte 24 and slot 1 at 24 + 628 =
// 652.
constexpr size_t kCardEntryOffset = 24;
constexpr size_t kCardEntryLen = 628;
constexpr unsigned kSyncTimeoutMs = 20000;

// A null pointer is passed through unrecorded. The set has no lock of its own, so the caller must
// hold ccid_mutex.
void* track(void* p) {
  if (p) ccid_uim_state.in_flight.insert(p);
  return p;
}

// Reads the first 12 bytes of the decoded indication: a validity flag at 0, the state at 4 and the
// slot at 8. The caller checks the size and holds the mutex.
void process_ind_sap_connection(const uint8_t* ind) {
  ccid_uim_state_type& s = ccid_uim_state;
  if (ind[0] == 0) {
    fprintf(stderr, "ERROR: sap_status is not valid, ignoring sap_connection indication \n");
    return;
  }
  uint32_t state = ccid_le32(ind + 4);
  uint32_t slot = ccid_le32(ind + 8);
  fprintf(stderr, "INFO:  process_ind_sap_connection: slot: 0x%x, sap_state: 0x%x, bulkMsg_slot: 0x%x\n", slot, state,
          s.bulkMsg_slot);
  // Only the ZPI slot this process serves; the other one is another
  // instance's.
  uint32_t own_slot = s.ccid_uim_slot == 0 ? 1 : 2;
  if ((slot != 1 && slot != 2) || slot != own_slot) {
    fprintf(stderr, "ERROR: slot is not valid, ignoring sap_connection indication \n");
    return;
  }
  // A repeated state is dropped, so the host gets no second notification for it.
  if (static_cast<int>(state) == s.sap_state) return;
  // Recorded even while USB is down, so that a later CONFIGURED state knows whether a connection
  // is still needed.
  s.sap_state = static_cast<int>(state);
  if (s.usb_state != USB_STATE_CONFIGURED) {
    fprintf(stderr, "ERROR: USB not connected, skipping IOCTL \n");
    return;
  }
  uint8_t notify[4] = {RDR_TO_PC_NOTIFYSLOTCHANGE, 0, 0, 0};
  if (state == 2) {
    // A slot change message gives each slot two bits, the low one for card present and the high
    // one for changed. Both are set here: 0x03 for bulk slot 0, 0x0C for slot 1.
    notify[1] = static_cast<uint8_t>(3 << (2 * s.bulkMsg_slot));
    fprintf(stderr, "ERROR: Notifying Card Status change \n");
  } else if (state == 3 || state == 5) {
    // Changed but not present: 0x02 for bulk slot 0, 0x08 for slot 1.
    notify[1] = static_cast<uint8_t>(2 << (2 * s.bulkMsg_slot));
    fprintf(stderr, "ERROR: SAP disconnected mes \n");
  } else {
    fprintf(stderr, "INFO:  Not sending IOCTL, sap_state: 0x%x \n", state);
    // The new state stays recorded, but the host is not told about it.
    return;
  }
  fprintf(stderr, "INFO:  tx_buffer.buf[1]: 0x%x \n", notify[1]);
  ccid_uim_send_ioctl(s.ctrl_fd, CCID_IOCTL_NOTIFY_SLOT_CHANGE, notify);
}

}  // namespace

// The record leaves the set before its memory is freed, otherwise the clean-up would free it a
// second time. A pointer that was not recorded is simply freed.
void ccid_uim_free(void* p) {
  if (!p) return;
  ccid_uim_state.in_flight.erase(p);
  free(p);
}

bool ccid_uim_init_zpi() {
  ccid_uim_state_type& s = ccid_uim_state;
  // Kept in the shared state because the indication callback needs it to look up message sizes.
  s.uim_service = uim_get_service_object_internal_v01(1, 0x61, 6);
  std::memset(&s.os_params, 0, sizeof s.os_params);
  zpi_client_type handle = nullptr;
  int rc = zpi_client_init_instance(s.uim_service, ZPI_CLIENT_INSTANCE_ANY, ccid_zpi_client_indication_cb,
                                    const_cast<zpi_idl_service_object*>(s.uim_service), &s.os_params, 4, &handle);
  if (rc <= 0 && handle) {
    // Until this store, the indication callback sees a null handle and drops what arrives.
    s.zpi_uim_svc_client_ptr = handle;
    return true;
  }
  fprintf(stderr, "ERROR: Could not register with ZPI UIM Service, zpi_uim_svc_client_ptr: %p, zpi_err_code: %d\n",
          static_cast<void*>(handle), rc);
  s.zpi_uim_svc_client_ptr = nullptr;
  return false;
}

// Registers for events first and then asks for the current card status, so that a connection made
// before the start is noticed too. One buffer, sized for the status answer, serves both calls.
bool ccid_uim_zpi_register_events() {
  ccid_uim_state_type& s = ccid_uim_state;
  zpi_client_type handle = s.zpi_uim_svc_client_ptr;
  auto* response = static_cast<uint8_t*>(calloc(1, kStatusRespLen));
  if (!response) {
    fprintf(stderr, "ERROR: Couldn't allocate memory for zpi_response_ptr ! \n");
    return false;
  }
  bool ok = false;
  uint32_t mask = 3;
  int rc = zpi_client_send_msg_sync(handle, ZPI_UIM_EVENT_REG_REQ_V01, &mask, sizeof mask, response, kStatusRespLen,
                                    kSyncTimeoutMs);
  if (rc != 0) {
    fprintf(stderr, "ERROR: Error for ZPI_UIM_EVENT_REG_REQ_V01, zpi_err_code: 0x%x \n", static_cast<unsigned>(rc));
  } else {
    // Clears the registration answer so that none of it can be taken for card status.
    std::memset(response, 0, kStatusRespLen);
    rc = zpi_client_send_msg_sync(handle, ZPI_UIM_GET_CARD_STATUS_REQ_V01, nullptr, 0, response, kStatusRespLen,
                                  kSyncTimeoutMs);
    if (rc != 0) {
      fprintf(stderr, "ERROR: Error for ZPI_UIM_GET_CARD_STATUS_REQ_V01, zpi_err_code: 0x%x \n",
              static_cast<unsigned>(rc));
    } else if (response[8] == 0 || ccid_le32(response) != 0) {
      fprintf(stderr, "ERROR: card_status is not valid ! \n");
    } else {
      ok = true;
      const uint8_t* entry = response + kCardEntryOffset + kCardEntryLen * s.ccid_uim_slot;
      // When both fields match, the slot counts as already connected, and the first CONFIGURED
      // state then sends no connection request.
      if (ccid_le32(entry) == 2 && ccid_le32(entry + 12) == 9) {
        // Indications can already arrive on the callback thread and write the same field.
        pthread_mutex_lock(&s.ccid_mutex);
        s.sap_state = SAP_STATE_CONNECTED;
        pthread_mutex_unlock(&s.ccid_mutex);
        fprintf(stderr, "INFO:  SAP State CONNECTED for slot: %d \n", s.ccid_uim_slot);
      }
    }
  }
  free(response);
  return ok;
}

// Only sends the request. sap_state changes when the matching indication arrives, not here and not
// in the response callback. The caller holds the mutex, which also protects the in_flight record.
void ccid_uim_send_sap_connect(uint8_t slot, bool connect) {
  auto* response = static_cast<uint8_t*>(calloc(1, kConnectionRespLen));
  if (!response) {
    fprintf(stderr, "ERROR: Couldn't allocate memory for zpi_response_ptr ! \n");
    return;
  }
  uint8_t request[kConnectionReqLen] = {};
  // ZPI numbers the slots from 1, so slot 0 becomes 1 and slot 1 becomes 2.
  ccid_put_le32(request + 4, slot == 0 ? 1 : 2);
  if (connect) {
    ccid_put_le32(request, 1);
    request[16] = 1;  // intermediate get-response present, and set
    request[17] = 1;
    request[18] = 1;  // connection condition present
    ccid_put_le32(request + 20, 3);
  } else {
    request[8] = 1;  // disconnect mode present
    ccid_put_le32(request + 12, 1);
  }
  zpi_txn_handle txn = 0;
  track(response);
  int rc =
      zpi_client_send_msg_async(ccid_uim_state.zpi_uim_svc_client_ptr, ZPI_UIM_SAP_CONNECTION_REQ_V01, request,
                                sizeof request, response, kConnectionRespLen, ccid_zpi_client_async_cb, nullptr, &txn);
  if (rc != 0) {
    fprintf(stderr, "ERROR: Error for ZPI_UIM_SAP_CONNECTION_REQ_V01, zpi_err_code: 0x%x \n",
            static_cast<unsigned>(rc));
    // After a refused send the response is taken back here; otherwise ccid_zpi_client_async_cb
    // frees it.
    ccid_uim_free(response);
  }
}

// Ownership depends on the outcome. After a successful asynchronous send, the response and
// command_info belong to the callback path. After a failure the response is freed here and
// command_info stays with the caller. A synchronous send does not use command_info, and only its
// return code matters, so the response is dropped.
bool ccid_uim_send_sap_request(uint8_t* request, uint8_t* command_info, bool asynchronous) {
  auto* response = static_cast<uint8_t*>(calloc(1, kSapRespLen));
  if (!response) {
    fprintf(stderr, "ERROR: Couldn't allocate memory for sap_request_resp_ptr ! \n");
    return false;
  }
  zpi_client_type handle = ccid_uim_state.zpi_uim_svc_client_ptr;
  int rc;
  if (asynchronous) {
    zpi_txn_handle txn = 0;
    track(response);
    track(command_info);
    rc = zpi_client_send_msg_async(handle, ZPI_UIM_SAP_REQUEST_REQ_V01, request, kSapReqLen, response, kSapRespLen,
                                   ccid_zpi_client_async_cb, command_info, &txn);
    // Removed from the set without being freed, because ccid_uim_handle_sap_request frees it when
    // it sees false. Left in the set, it would be freed again at clean-up.
    if (rc != 0) ccid_uim_state.in_flight.erase(command_info);  // still the caller's
  } else {
    rc = zpi_client_send_msg_sync(handle, ZPI_UIM_SAP_REQUEST_REQ_V01, request, kSapReqLen, response, kSapRespLen,
                                  kSyncTimeoutMs);
  }
  if (rc != 0) {
    fprintf(stderr, "ERROR: Error for ZPI_UIM_SAP_REQUEST_REQ_V01, zpi_err_code: 0x%x \n", static_cast<unsigned>(rc));
    ccid_uim_free(response);
    return false;
  }
  if (!asynchronous) ccid_uim_free(response);
  return true;
}

// Returns false when a request is under way and its answer will come through the callback, and
// true when nothing is pending, which leaves the answer to the caller. The message must hold at
// least the 10-byte CCID header, because the length check below subtracts it from an unsigned
// value.
bool ccid_uim_handle_sap_request(uint8_t* message, size_t length, uint8_t* reply) {
  ccid_uim_state_type& s = ccid_uim_state;
  uint8_t request[kSapReqLen] = {};
  uint32_t zpi_slot = ccid_uim_convert_ccid_slot_to_zpi_slot(message[5]);
  if (s.sap_state != SAP_STATE_CONNECTED) {
    fprintf(stderr, "ERROR: sap_state is not connected: 0x%x \n", s.sap_state);
    // Without a SAP connection nothing goes to the modem; status and error are set in the reply
    // instead.
    reply[7] = 0x12;
    reply[8] = 0xFE;
    return true;
  }
  auto* command_info = static_cast<uint8_t*>(malloc(3));
  if (!command_info) {
    fprintf(stderr, "ERROR: Not able to allocate cmd_info_ptr !\n");
    return true;
  }
  // Message type, slot and sequence number travel with the request, since the original message is
  // not passed to the callback that answers it.
  command_info[0] = message[0];
  command_info[1] = s.ccid_uim_slot;
  command_info[2] = message[6];
  fprintf(stderr, "INFO:  Allocate req_msg_type: %d bulk slot: %d zpi slot: %d\n", message[0], s.bulkMsg_slot,
          zpi_slot);

  if (message[0] == PC_TO_RDR_XFRBLOCK) {
    // For a 15-byte message with length field 5, 15 - 10 = 5 and the command is accepted. If the
    // field said 200, it would be refused. The lower limit of 4 is the size of a command header.
    uint32_t apdu_len = ccid_le32(message + 1);
    // Never more than what arrived: no padding goes to the SIM.
    if (apdu_len < 4 || apdu_len > CCID_MAX_DATA_LEN || apdu_len > length - CCID_HEADER_LEN) {
      fprintf(stderr, "ERROR: Invalid input, bulkout_req_ptr->length: 0x%x \n", apdu_len);
      free(command_info);
      return true;
    }
    ccid_put_le32(request, 1);
    ccid_put_le32(request + 4, zpi_slot);
    request[8] = 1;
    ccid_put_le32(request + 12, apdu_len);
    // The data starts at offset 16. With at most 512 bytes it ends at 528, well inside the
    // 1040-byte request.
    std::memcpy(request + 16, message + CCID_HEADER_LEN, apdu_len);
    // From here command_info belongs to the callback path and must not be touched.
    if (ccid_uim_send_sap_request(request, command_info, true)) return false;
    free(command_info);
    return true;
  }
  // Power-on takes two requests. The first is synchronous, so it has finished before the second
  // starts, and if it fails the second is not sent. Only the second carries command_info, so its
  // answer is the one the host gets.
  if (message[0] == PC_TO_RDR_ICCPOWERON) {
    ccid_put_le32(request, 4);
    ccid_put_le32(request + 4, ccid_uim_convert_ccid_slot_to_zpi_slot(message[5]));
    bool sent = ccid_uim_send_sap_request(request, nullptr, false);
    if (sent) {
      // Only the request type changes; the slot written above is reused.
      ccid_put_le32(request, 0);
      sent = ccid_uim_send_sap_request(request, command_info, true);
    }
    if (sent) return false;
    free(command_info);
    return true;
  }
  fprintf(stderr, "ERROR: Unsupported message type: 0x%x !\n", message[0]);
  free(command_info);
  return true;
}

// Runs on the library's thread. The mutex keeps bulk_fd and the shared state steady while the
// answer is written.
void ccid_zpi_client_async_cb(zpi_client_type, unsigned int message_id, void* response, unsigned int,
                              void* callback_data, zpi_client_error_type transport_error) {
  ccid_uim_state_type& s = ccid_uim_state;
  fprintf(stderr, "INFO:  ccid_zpi_client_async_cb for msg_id : %lu \n", static_cast<unsigned long>(message_id));
  pthread_mutex_lock(&s.ccid_mutex);
  if (message_id == ZPI_UIM_SAP_CONNECTION_REQ_V01) {
    // The outcome arrives as an indication.
  } else if (message_id == ZPI_UIM_SAP_REQUEST_REQ_V01) {
    ccid_uim_process_rdr_to_pc_bulk(s.bulk_fd, static_cast<const uint8_t*>(response),
                                    static_cast<uint8_t*>(callback_data), transport_error);
  } else {
    fprintf(stderr, "ERROR: ccid_zpi_client_async_cb: unsupported msg_id = %lu",
            static_cast<unsigned long>(message_id));
  }
  // Freed last because the bulk reply is built from it, and for each message id, including
  // unsupported ones.
  ccid_uim_free(response);
  pthread_mutex_unlock(&s.ccid_mutex);
}

// Looks up the decoded size, decodes into a zeroed buffer and only then takes the mutex, so shared
// state is locked just for the update. The buffer is local to this call and is not recorded in
// in_flight.
void ccid_zpi_client_indication_cb(zpi_client_type user_handle, unsigned int message_id, void* indication,
                                   unsigned int indication_length, void*) {
  ccid_uim_state_type& s = ccid_uim_state;
  if (!indication) {
    fprintf(stderr, "ERROR: ind_buf_ptr is NULL ! \n");
    return;
  }
  // The handle is null before start-up has stored it and again once the clean-up has taken it, so
  // indications outside that span are dropped.
  if (!s.zpi_uim_svc_client_ptr.load()) {
    fprintf(stderr, "ERROR: zpi_uim_svc_client_ptr is NULL ! \n");
    return;
  }
  fprintf(stderr, "INFO:  ZPI UIM Indication, msg_id : %lu \n", static_cast<unsigned long>(message_id));
  // Starts at 0 so that a lookup that sets nothing is recognised as a failure below.
  uint32_t size = 0;
  zpi_idl_get_message_c_struct_len(s.uim_service, ZPI_IDL_INDICATION, static_cast<uint16_t>(message_id), &size);
  if (size == 0) {
    fprintf(stderr, "ERROR: Failed to find decoded_payload_len: 0x%x", 0);
    return;
  }
  auto* decoded = static_cast<uint8_t*>(calloc(1, size));
  if (!decoded) {
    fprintf(stderr, "ERROR: Failed to allocate buffer for ZPI UIM Indication: %lu \n",
            static_cast<unsigned long>(message_id));
    return;
  }
  int rc = zpi_client_message_decode(user_handle, ZPI_IDL_INDICATION, message_id, indication, indication_length,
                                     decoded, size);
  if (rc != 0) {
    fprintf(stderr, "ERROR: Indication decode failed for msg: %lu with error 0x%x \n",
            static_cast<unsigned long>(message_id), static_cast<unsigned>(rc));
    free(decoded);
    return;
  }
  pthread_mutex_lock(&s.ccid_mutex);
  if (message_id != ZPI_UIM_SAP_CONNECTION_IND_V01)
    fprintf(stderr, "INFO:  Unknown ZPI UIM Indication, msg_id : %lu \n", static_cast<unsigned long>(message_id));
  else if (size >= 12)
    process_ind_sap_connection(decoded);
  pthread_mutex_unlock(&s.ccid_mutex);
  free(decoded);
}

// Can be called from any stage of the start, since each resource is checked before it is released.
// The caller must not hold the mutex. The order is disconnect, release of the client, then the
// readers and their nodes.
void ccid_uim_cleanup(int signal_number) {
  ccid_uim_state_type& s = ccid_uim_state;
  fprintf(stderr, "INFO:  ccid_uim_cleanup, signal received: 0x%x \n", static_cast<unsigned>(signal_number));
  pthread_mutex_lock(&s.ccid_mutex);
  // The answers are asynchronous: the state is still connected for the
  // second one.
  if (s.sap_state == SAP_STATE_CONNECTED) {
    fprintf(stderr, "INFO:  ccid_uim_cleanup, Issuing SAP disconnect ... slot: %d \n", 0);
    ccid_uim_send_sap_connect(0, false);
  }
  if (s.sap_state == SAP_STATE_CONNECTED) {
    fprintf(stderr, "INFO:  ccid_uim_cleanup, Issuing SAP disconnect ... slot: %d \n", 1);
    ccid_uim_send_sap_connect(1, false);
  }
  // A callback blocked on the mutex must be able to finish before the
  // release returns; none sends on the client once the handle is gone.
  zpi_client_type handle = s.zpi_uim_svc_client_ptr.exchange(nullptr);
  pthread_mutex_unlock(&s.ccid_mutex);
  fprintf(stderr, "INFO:  ccid_uim_cleanup, Issuing ZPI deinit ... \n");
  if (handle) zpi_client_release(handle);

  pthread_mutex_lock(&s.ccid_mutex);
  // No callback runs any more: what is still in flight is ours to free.
  for (void* p : s.in_flight) free(p);
  // Emptied so that no freed pointer stays recorded.
  s.in_flight.clear();
  if (s.usb_event_socket >= 0) close(s.usb_event_socket);
  s.usb_event_socket = -1;
  // Wake the readers; each closes its own node and ends.
  if (s.bulk_fd >= 0) usbgadget_wake(s.bulk_fd);
  if (s.ctrl_fd >= 0) usbgadget_wake(s.ctrl_fd);
  // The flags and thread ids are copied under the lock, but the joins happen outside it, because a
  // reader needs the mutex to finish.
  bool join_bulk = s.bulk_thread_joinable, join_ctrl = s.ctrl_thread_joinable;
  s.bulk_thread_joinable = s.ctrl_thread_joinable = false;
  pthread_t bulk = s.bulk_thread, ctrl = s.ctrl_thread;
  pthread_mutex_unlock(&s.ccid_mutex);
  if (join_bulk) pthread_join(bulk, nullptr);
  if (join_ctrl) pthread_join(ctrl, nullptr);

  pthread_mutex_lock(&s.ccid_mutex);
  // Closes a node that its reader did not close, for example when no reader was left to do so.
  if (s.bulk_fd >= 0) usbgadget_close(s.bulk_fd);
  if (s.ctrl_fd >= 0) usbgadget_close(s.ctrl_fd);
  s.bulk_fd = s.ctrl_fd = -1;
  s.bulk_thread_running = s.ctrl_thread_running = false;
  pthread_mutex_unlock(&s.ccid_mutex);
  exit(0);
}
