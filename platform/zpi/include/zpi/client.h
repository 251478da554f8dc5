#pragma once
// ZPI clients: one client is bound to one service and instance; requests
// go out synchronously or asynchronously. Synchronous requests complete on
// a receiver thread that runs no callbacks, so a callback that blocks does
// not hold them up; responses of asynchronous requests and indications
// arrive on the library's callback thread.
#include <stddef.h>
#include <stdint.h>

#include "zpi/idl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int zpi_client_error_type;

#define ZPI_NO_ERR 0
#define ZPI_INTERNAL_ERR (-1)
#define ZPI_SERVICE_ERR (-2)
#define ZPI_TIMEOUT_ERR (-3)
#define ZPI_XPORT_ERR (-4)
#define ZPI_CLIENT_PARAM_ERR (-5)
#define ZPI_CLIENT_INVALID_HANDLE (-6)
#define ZPI_IDL_DECODE_ERR (-7)

// Any instance of the service.
#define ZPI_CLIENT_INSTANCE_ANY 0xFFFF

typedef struct zpi_client_struct* zpi_client_type;
typedef uint64_t zpi_txn_handle;

// Operating-system parameters of a client; the caller keeps the block
// alive as long as the client.
typedef struct {
  uint8_t reserved[112];
} zpi_client_os_params;

typedef void (*zpi_client_ind_cb)(zpi_client_type user_handle, unsigned int msg_id, void* ind_buf,
                                  unsigned int ind_buf_len, void* ind_cb_data);

typedef void (*zpi_client_recv_msg_async_cb)(zpi_client_type user_handle, unsigned int msg_id, void* resp_c_struct,
                                             unsigned int resp_c_struct_len, void* resp_cb_data,
                                             zpi_client_error_type transp_err);

// 0: *user_handle is the new client. Otherwise an error code and no client.
// An instance the modem does not offer gives ZPI_TIMEOUT_ERR at once: the
// simulated modem knows it will not come up within the time-out.
zpi_client_error_type zpi_client_init_instance(zpi_idl_service_object_type service, unsigned int instance,
                                               zpi_client_ind_cb ind_cb, void* ind_cb_data,
                                               zpi_client_os_params* os_params, unsigned int timeout_msecs,
                                               zpi_client_type* user_handle);

// 0: resp_c_struct holds the decoded response (resp_c_struct_len bytes).
zpi_client_error_type zpi_client_send_msg_sync(zpi_client_type user_handle, unsigned int msg_id, void* req_c_struct,
                                               unsigned int req_c_struct_len, void* resp_c_struct,
                                               unsigned int resp_c_struct_len, unsigned int timeout_msecs);

// 0: sent; the request may be released on return. resp_c_struct must stay
// valid until resp_cb has run with it, once, on the library's thread.
zpi_client_error_type zpi_client_send_msg_async(zpi_client_type user_handle, unsigned int msg_id, void* req_c_struct,
                                                unsigned int req_c_struct_len, void* resp_c_struct,
                                                unsigned int resp_c_struct_len, zpi_client_recv_msg_async_cb resp_cb,
                                                void* resp_cb_data, zpi_txn_handle* txn_handle);

// Decodes an encoded message (an indication's bytes) into its record.
zpi_client_error_type zpi_client_message_decode(zpi_client_type user_handle, zpi_idl_type_of_message_type kind,
                                                unsigned int msg_id, const void* encoded, unsigned int encoded_len,
                                                void* c_struct, unsigned int c_struct_len);

// Returns once no callback of this client is running or will run; pending
// responses and indications of the client are dropped. Called from the
// library's callback thread (inside a callback) it does not wait for the
// callback that is running. A caller that holds a lock its callbacks take
// must let go of it first.
zpi_client_error_type zpi_client_release(zpi_client_type user_handle);

#ifdef __cplusplus
}
#endif
