// Writes the .pyi stub of quillmere._quillmere from the registered surface
// records: quillmere_stubgen OUTPUT.pyi
//
// Records are emitted in registration order (the lists hold them newest
// first). A class that cannot be subclassed is marked typing.final, which is
// what type checkers (and stubtest) expect of it.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bindings/python/stub/metadata.h"

namespace quillmere::python::stub {
namespace {

template <class Record>
std::vector<const Record*> in_registration_order() {
  std::vector<const Record*> records;
  for (const Node<Record>* node = Registry<Record>::head(); node != nullptr; node = node->next) {
    records.push_back(node->record);
  }
  std::reverse(records.begin(), records.end());
  return records;
}

class Writer {
 public:
  // Renders an annotation, noting its imports.
  std::string annotation(AnnotationProducer producer) {
    Annotation rendered = producer();
    imports_.insert(rendered.imports.begin(), rendered.imports.end());
    return rendered.text;
  }

  static std::string docstring(const std::string& indent, std::string_view doc) {
    // Escaped only where a quote could close the string early.
    std::string escaped;
    for (std::size_t i = 0; i < doc.size(); ++i) {
      char c = doc[i];
      bool closes = c == '"' && (i + 1 == doc.size() || doc.substr(i, 3) == "\"\"\"");
      if (c == '\\' || closes) escaped += '\\';
      escaped += c;
    }
    std::string out = indent + "\"\"\"";
    if (escaped.find('\n') == std::string::npos) return out + escaped + "\"\"\"\n";
    out += "\n";
    std::istringstream lines(escaped);
    for (std::string line; std::getline(lines, line);) {
      out += line.empty() ? "\n" : indent + line + "\n";
    }
    return out + indent + "\"\"\"\n";
  }

  // "def name(params) -> result:" with a docstring body, or "...".
  std::string function(const std::string& indent, const char* name, const char* first,
                       const std::vector<ParameterRecord>& parameters, AnnotationProducer result,
                       const char* doc) {
    std::string out = indent + "def " + name + "(";
    bool any = false;
    if (first != nullptr) {
      out += first;
      any = true;
    }
    for (const ParameterRecord& parameter : parameters) {
      if (any) out += ", ";
      any = true;
      out += std::string(parameter.name) + ": " + annotation(parameter.annotation);
      if (parameter.default_text != nullptr) out += std::string(" = ") + parameter.default_text;
    }
    out += ") -> " + annotation(result) + ":";
    if (doc == nullptr || doc[0] == '\0') return out + " ...\n";
    return out + "\n" + docstring(indent + "    ", doc);
  }

  std::string method(const MethodRecord& record) {
    std::string out;
    const char* first = "self";
    switch (record.kind) {
      case MethodKind::Static:
        out += "    @staticmethod\n";
        first = nullptr;
        break;
      case MethodKind::Class:
        out += "    @classmethod\n";
        first = "cls";
        break;
      case MethodKind::Constructor:
        first = "cls";
        break;
      case MethodKind::Instance:
        break;
    }
    return out + function("    ", record.name, first, record.parameters, record.result, record.doc);
  }

  std::string attribute(const AttributeRecord& record) {
    std::string out = "    @property\n";
    return out + function("    ", record.name, "self", {}, record.annotation, record.doc);
  }

  std::string klass(const ClassRecord& record,
                    const std::vector<const MethodBlockRecord*>& blocks) {
    std::string out;
    if (!record.subclassable) {
      imports_.insert("typing");
      out += "@typing.final\n";
    }
    out += std::string("class ") + record.name;
    if (!record.bases.empty()) {
      out += "(";
      for (std::size_t i = 0; i < record.bases.size(); ++i) {
        out += (i ? ", " : "") + annotation(record.bases[i]);
      }
      out += ")";
    }
    out += ":\n";
    std::string body;
    if (record.doc != nullptr && record.doc[0] != '\0') body += docstring("    ", record.doc);
    for (const AttributeRecord& attribute_record : record.attributes) {
      body += attribute(attribute_record);
    }
    for (const MethodBlockRecord* block : blocks) {
      for (const AttributeRecord& getter : block->getters) body += attribute(getter);
      for (const MethodRecord& method_record : block->methods) body += method(method_record);
    }
    return out + (body.empty() ? "    ...\n" : body);
  }

  const std::set<std::string>& imports() const { return imports_; }

 private:
  std::set<std::string> imports_{"builtins"};
};

std::string generate() {
  auto classes = in_registration_order<ClassRecord>();
  auto blocks = in_registration_order<MethodBlockRecord>();
  auto functions = in_registration_order<FunctionRecord>();
  std::map<std::string, std::vector<const MethodBlockRecord*>> blocks_of;
  for (const MethodBlockRecord* block : blocks) blocks_of[block->type_identity].push_back(block);

  Writer writer;
  std::string body;
  std::vector<std::string> names;
  // The module registers its classes, then its function, then its
  // exception types (the subclassable records).
  for (const ClassRecord* record : classes) {
    if (record->subclassable) continue;
    body += "\n" + writer.klass(*record, blocks_of[record->type_identity]);
    names.push_back(record->name);
  }
  for (const FunctionRecord* record : functions) {
    body += "\n" + writer.function("", record->name, nullptr, record->parameters, record->result,
                                   record->doc);
    names.push_back(record->name);
  }
  for (const ClassRecord* record : classes) {
    if (!record->subclassable) continue;
    body += "\n" + writer.klass(*record, blocks_of[record->type_identity]);
    names.push_back(record->name);
  }

  std::string out = "# Generated from the module's typed surface records; do not edit.\n\n";
  for (const std::string& module : writer.imports()) out += "import " + module + "\n";
  out += "\n__all__ = [\n";
  for (const std::string& name : names) out += "    \"" + name + "\",\n";
  out += "]\n";
  return out + body;
}

}  // namespace
}  // namespace quillmere::python::stub

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quillmere_stubgen OUTPUT.pyi\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << quillmere::python::stub::generate();
  out.close();
  if (!out) {
    std::cerr << "quillmere_stubgen: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
