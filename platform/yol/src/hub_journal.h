#pragma once
#include <cstdint>
#include <string>

#include "sns_client.pb.h"
#include "sns_registry.pb.h"

namespace yolsim {

// See hub_journal.cpp for the line format.
void JournalConnect(int code);
void JournalRequest(const std::string& uid_text, const std::string& data_type, const sns_client_request_msg& req,
                    const std::string& payload_summary, bool has_rate, float rate);
void JournalSendFailed(const std::string& uid_text, uint32_t msg_id, int code);
void JournalMalformedRequest(size_t size);
void JournalRegistryWrite(const std::string& group, const sns_registry_data& data);
void JournalRegistryRefused(const std::string& group);
void JournalReconnect(unsigned count);
void JournalRun(uint64_t run);

// Item list as journalled: name=value[@vN] separated by blanks.
std::string RegistryItems(const sns_registry_data& data);
// Printable form: C escapes for quotes, backslashes and bytes outside 32-126.
std::string Escape(const std::string& text);

}  // namespace yolsim
