// The Windows module as the interpreter meets it: linked to _quillmere.pyd,
// this program makes the loader map it with its one dependency beside it, a
// python3.dll built from the import library's own export list whose
// PyModuleDef_Init hands its argument back. No symbol the module takes from
// the interpreter can be missing, and its initialisers must run without one.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "bindings/python/lib/python.h"

extern "C" PyObject* PyInit__quillmere();

namespace {

TEST(WindowsModule, EntryPointGivesTheMultiPhaseDefinition) {
  auto* definition = reinterpret_cast<PyModuleDef*>(PyInit__quillmere());
  ASSERT_NE(definition, nullptr);
  EXPECT_STREQ(definition->m_name, "_quillmere");
  EXPECT_EQ(definition->m_size, 0);
  ASSERT_NE(definition->m_slots, nullptr);
  // The stable-ABI build declares only its body: 3.11's interpreter refuses
  // a slot it does not know.
  std::set<int> slots;
  for (PyModuleDef_Slot* slot = definition->m_slots; slot->slot != 0; ++slot) {
    EXPECT_NE(slot->value, nullptr) << "slot " << slot->slot;
    slots.insert(slot->slot);
  }
  EXPECT_EQ(slots, std::set<int>{Py_mod_exec});
}

}  // namespace
