/*
 * Builds the annotations that the stub generator prints, each carrying its text and the modules
 * that text needs. Leaf functions name a type and its import; the composite ones nest that text
 * and merge the sets, so nothing a part needs is lost. For example, optional(builtin("str")) gives
 * typing.Optional[builtins.str] and imports both builtins and typing.
 */
#include "bindings/python/stub/metadata.h"

namespace quillmere::python::stub {
namespace {

Annotation wrap(const char* format_prefix, Annotation inner, const char* import_name) {
  inner.text = std::string(format_prefix) + "[" + inner.text + "]";
  inner.imports.insert(import_name);
  return inner;
}

// Keeps the sets of first and adds those of second; only the text is replaced.
Annotation join(Annotation first, const Annotation& second, std::string text) {
  first.text = std::move(text);
  first.imports.insert(second.imports.begin(), second.imports.end());
  first.defining_modules.insert(second.defining_modules.begin(), second.defining_modules.end());
  return first;
}

}  // namespace

Annotation builtin(std::string_view name) {
  return {"builtins." + std::string(name), {"builtins"}, {}};
}
Annotation nothing() { return {"None", {}, {}}; }
Annotation any_object() { return {"typing.Any", {"typing"}, {}}; }
Annotation optional(Annotation inner) {
  return wrap("typing.Optional", std::move(inner), "typing");
}
Annotation sequence_of(Annotation inner) {
  return wrap("typing.Sequence", std::move(inner), "typing");
}
Annotation list_of(Annotation inner) { return wrap("builtins.list", std::move(inner), "builtins"); }
Annotation pair_of(Annotation first, Annotation second) {
  // Must be built before first is moved from, as its text is unspecified afterwards.
  std::string text = "tuple[" + first.text + ", " + second.text + "]";
  return join(std::move(first), second, std::move(text));
}
Annotation either(Annotation first, Annotation second) {
  std::string text = first.text + " | " + second.text;
  return join(std::move(first), second, std::move(text));
}
Annotation from_module(std::string_view module, std::string_view name) {
  return {std::string(module) + "." + std::string(name), {std::string(module)}, {}};
}
Annotation module_class(std::string_view name) {
  // Needs no import, because the class is defined in the stub itself.
  return {std::string(name), {}, {"quillmere._quillmere"}};
}
Annotation path_argument() {
  // A bytes path is refused, so only a path-like object of str is accepted.
  return either(either(builtin("str"), wrap("os.PathLike", builtin("str"), "os")),
                from_module("pathlib", "Path"));
}
Annotation path_result() { return from_module("pathlib", "Path"); }

}  // namespace quillmere::python::stub
