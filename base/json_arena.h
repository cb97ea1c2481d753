// The memory of a captured JSON tree, and the building of trees in it (for
// the reader and for the factories of Value). Internal to base/json.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "base/json.h"

namespace quillmere::json::detail {

class ValueArena {
 public:
  ValueArena() = default;
  ValueArena(const ValueArena&) = delete;
  ValueArena& operator=(const ValueArena&) = delete;
  ~ValueArena() {
    while (blocks_ != nullptr) {
      Block* next = blocks_->next;
      std::free(blocks_);
      blocks_ = next;
    }
  }

  // Blocks double from 8 KiB to 1 MiB, so a small value stays small and a
  // large document takes a few allocations.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (bytes > left_) grow(bytes);
    void* at = next_;
    next_ += bytes;
    left_ -= bytes;
    return at;
  }

  std::string_view text(std::string_view bytes) {
    if (bytes.empty()) return {};
    char* at = static_cast<char*>(allocate(bytes.size()));
    std::memcpy(at, bytes.data(), bytes.size());
    return std::string_view(at, bytes.size());
  }

  // Values of this tree: never owners, so they need no destruction.
  static Value scalar_copy(const Value& v) {
    Value out;
    out.kind_ = v.kind_;
    out.unsigned_ = 0;
    switch (v.kind_) {
      case Value::Kind::kBool:
        out.boolean_ = v.boolean_;
        break;
      case Value::Kind::kUnsigned:
        out.unsigned_ = v.unsigned_;
        break;
      case Value::Kind::kSigned:
        out.signed_ = v.signed_;
        break;
      case Value::Kind::kFloat:
        out.float_ = v.float_;
        break;
      default:
        break;
    }
    return out;
  }
  Value string(std::string_view bytes) {
    Value out;
    out.kind_ = Value::Kind::kString;
    std::string_view kept = text(bytes);
    out.text_ = kept.data();
    out.size_ = kept.size();
    return out;
  }
  // The items and members are moved from (they are views of this tree).
  Value array(std::span<Value> items) {
    Value out;
    out.kind_ = Value::Kind::kArray;
    out.size_ = items.size();
    Value* at =
        items.empty() ? nullptr : static_cast<Value*>(allocate(items.size() * sizeof(Value)));
    for (std::size_t i = 0; i < items.size(); ++i) new (at + i) Value(std::move(items[i]));
    out.items_ = at;
    return out;
  }
  Value object(std::span<Value::Member> members) {
    Value out;
    out.kind_ = Value::Kind::kObject;
    out.size_ = members.size();
    auto* at = members.empty()
                   ? nullptr
                   : static_cast<Value::Member*>(allocate(members.size() * sizeof(Value::Member)));
    for (std::size_t i = 0; i < members.size(); ++i)
      new (at + i) Value::Member(std::move(members[i]));
    out.members_ = at;
    return out;
  }
  // A copy of any value (its tree included) inside this arena.
  Value clone(const Value& v);

  // Makes `root` the owner of this arena.
  static void adopt(Value& root, ValueArena* arena) { root.arena_ = arena; }

 private:
  struct Block {
    Block* next;
  };
  void grow(std::size_t bytes) {
    std::size_t size = block_size_;
    if (block_size_ < (std::size_t{1} << 20)) block_size_ *= 2;
    if (size < bytes + sizeof(Block)) size = bytes + sizeof(Block);
    auto* block = static_cast<Block*>(std::malloc(size));
    if (block == nullptr) throw std::bad_alloc();
    block->next = blocks_;
    blocks_ = block;
    next_ = reinterpret_cast<char*>(block) + sizeof(Block);
    left_ = size - sizeof(Block);
  }

  Block* blocks_ = nullptr;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_size_ = 8192;
};

}  // namespace quillmere::json::detail
