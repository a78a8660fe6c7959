// The members of a model record that the official Codex client reads with a
// fixed JSON type: one wrong type, or one of its required members missing,
// and the client cannot read the catalog at all.
#pragma once

#include <span>
#include <string_view>

namespace vq::catalog::detail {

// JSON kinds a member may hold (a bit set).
enum MemberKind : unsigned {
  kNull = 1u << 0,
  kBool = 1u << 1,
  kInt64 = 1u << 2,  // a JSON integer (no fraction, exponent or "-0") in the signed 64-bit range
  kInt32 = 1u << 3,
  kUint32 = 1u << 4,
  kString = 1u << 5,
  kArray = 1u << 6,
  kObject = 1u << 7,
};

// A member by its path inside a record: names joined by ".", "[]" for the
// elements of an array ("service_tiers[].id").
struct ClientMember {
  std::string_view path;
  unsigned kinds;
  bool required;  // must be present wherever its parent object is
};

std::span<const ClientMember> ClientMembers();

}  // namespace vq::catalog::detail
