/*
 * Converts authorization sets to and from their protobuf form. The type bits of the tag decide on
 * both sides whether a value travels as a blob or as an integer, so both directions must classify
 * a tag alike or its value is lost.
 */
#pragma once
// Parameter sets as they cross the keymaster boundary.
#include "keymaster/authorization_set.h"
#include "proto/keymaster_sim.pb.h"

namespace keymaster_sim {

inline void ToProto(const keymaster::AuthorizationSet& set, Params* out) {
  out->Clear();
  for (const auto& p : set) {
    auto* q = out->add_param();
    q->set_tag(p.tag);
    switch (keymaster_tag_get_type(p.tag)) {
      case KM_BYTES:
      case KM_BIGNUM:
        // A null blob leaves the field unset, which FromProto turns back into a null pointer with
        // length zero.
        if (p.blob.data) q->set_blob(p.blob.data, p.blob.data_length);
        break;
      case KM_ULONG:
      case KM_ULONG_REP:
      case KM_DATE: q->set_integer(p.long_integer); break;
      case KM_BOOL: q->set_integer(p.boolean ? 1 : 0); break;
      default: q->set_integer(p.integer);
    }
  }
}

inline keymaster::AuthorizationSet FromProto(const Params& in) {
  keymaster::AuthorizationSet set;
  for (const auto& q : in.param()) {
    auto tag = static_cast<keymaster_tag_t>(q.tag());
    auto type = keymaster_tag_get_type(tag);
    if (type == KM_BYTES || type == KM_BIGNUM)
      set.push_back(keymaster::Param(tag, q.has_blob() ? q.blob().data() : nullptr, q.blob().size()));
    else
      set.push_back(keymaster::Param(tag, q.integer()));
  }
  return set;
}

}  // namespace keymaster_sim
