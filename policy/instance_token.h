// The identity value that ties path contexts and external-owner proofs to
// the object that made them. Tokens carry no data: two tokens are the same
// exactly when they are copies of one another. Copies share one allocation,
// counted atomically, so tokens may be copied and dropped on any thread.
//
//   InstanceToken token = InstanceToken::make();
//   InstanceToken copy = token;          // the same token
//   token == InstanceToken::make();       // false: a fresh identity
#pragma once

#include <memory>

namespace quillmere::policy {

class InstanceToken {
 public:
  static InstanceToken make() { return InstanceToken(std::make_shared<const Identity>()); }

  // Copy-only: a move copies too, so no token is ever left without an
  // identity (and two emptied tokens can never pass for the same one).
  InstanceToken(const InstanceToken&) = default;
  InstanceToken& operator=(const InstanceToken&) = default;

  friend bool operator==(const InstanceToken& a, const InstanceToken& b) {
    return a.identity_ == b.identity_;
  }

 private:
  // Not empty, so that no two live allocations can share an address.
  struct Identity {
    char unused = 0;
  };

  explicit InstanceToken(std::shared_ptr<const Identity> identity)
      : identity_(std::move(identity)) {}

  std::shared_ptr<const Identity> identity_;
};

}  // namespace quillmere::policy
