// The typed description of the module's Python surface, from which the .pyi
// stub is generated: class records, method blocks and function records,
// each registered by its own static initialiser onto a process-wide list
// while the library loads. The module never reads them; the stub generator,
// built from the same records, walks the lists.
//
// This header uses no interpreter API, so the generator links without one.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::python::stub {

// A rendered annotation and the modules the stub must import for it.
struct Annotation {
  std::string text;
  std::set<std::string> imports;
  // Classes of this module are written by their bare name; their defining
  // module is recorded here.
  std::set<std::string> defining_modules;
};
using AnnotationProducer = Annotation (*)();

// The vocabulary.
Annotation builtin(std::string_view name);                // builtins.{name}
Annotation nothing();                                     // None
Annotation any_object();                                  // typing.Any
Annotation optional(Annotation inner);                    // typing.Optional[...]
Annotation sequence_of(Annotation inner);                 // typing.Sequence[...] (accepted)
Annotation list_of(Annotation inner);                     // builtins.list[...] (returned)
Annotation pair_of(Annotation first, Annotation second);  // tuple[..., ...]
Annotation either(Annotation first, Annotation second);   // ... | ...
Annotation from_module(std::string_view module, std::string_view name);
Annotation module_class(std::string_view name);  // a class of quillmere._quillmere
Annotation path_argument();  // builtins.str | os.PathLike[builtins.str] | pathlib.Path
Annotation path_result();    // pathlib.Path

struct SourceLocation {
  const char* file;
  int line;
};

struct AttributeRecord {
  const char* name;
  AnnotationProducer annotation;
  const char* doc;
};

struct ParameterRecord {
  const char* name;
  AnnotationProducer annotation;
  // For a parameter with a default: its text in the stub ("None" or "...")
  // and the annotation of the value as the module hands it back.
  const char* default_text = nullptr;
  AnnotationProducer returned = nullptr;
};

enum class MethodKind { Instance, Static, Class, Constructor };

struct MethodRecord {
  const char* name;
  std::vector<ParameterRecord> parameters;  // without self
  AnnotationProducer result;
  const char* doc;
  MethodKind kind;
  bool is_async = false;
  const char* deprecation = nullptr;
  const char* type_ignore = nullptr;
};

struct ClassRecord {
  const char* module;
  const char* name;
  const char* doc;                          // without a constructor's signature header
  std::vector<AttributeRecord> attributes;  // read-only
  std::vector<AttributeRecord> settable_attributes;
  std::vector<AnnotationProducer> bases;
  const char* type_identity;  // links the class's method blocks
  bool declares_equality = false;
  bool declares_ordering = false;
  bool declares_hashing = false;
  bool declares_str = false;
  bool subclassable = false;
};

struct MethodBlockRecord {
  const char* type_identity;
  std::vector<AttributeRecord> class_attributes;
  std::vector<AttributeRecord> getters;
  std::vector<AttributeRecord> setters;
  std::vector<MethodRecord> methods;
  SourceLocation location;
};

struct FunctionRecord {
  const char* name;
  std::vector<ParameterRecord> parameters;
  AnnotationProducer result;
  const char* doc;
  const char* module;
  SourceLocation location;
  bool is_async = false;
  const char* deprecation = nullptr;
  const char* type_ignore = nullptr;
};

// One lock-free list per record kind; the newest record first.
template <class Record>
struct Node {
  const Record* record;
  Node* next = nullptr;
};

template <class Record>
class Registry {
 public:
  static void submit(Node<Record>* node) {
    Node<Record>* head = head_.load(std::memory_order_relaxed);
    do {
      node->next = head;
    } while (!head_.compare_exchange_weak(head, node, std::memory_order_release,
                                          std::memory_order_relaxed));
  }
  static const Node<Record>* head() { return head_.load(std::memory_order_acquire); }

 private:
  static inline std::atomic<Node<Record>*> head_{nullptr};
};

// A record's static initialiser: `const Submit<ClassRecord> s{&record};`.
template <class Record>
class Submit {
 public:
  explicit Submit(const Record* record) : node_{record} { Registry<Record>::submit(&node_); }

 private:
  Node<Record> node_;
};

}  // namespace quillmere::python::stub
