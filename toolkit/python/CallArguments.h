// The arguments of one call of a member of the Python module, bound to its parameters by
// position and by keyword as Python binds those of its own functions, and converted to the
// toolkit's values. pybind11's own binding would answer a mistake with a TypeError that repeats
// every value handed over: the password of a Logon, the document of a P7CreateBuffer, in the
// script's tracebacks and logs. Every mistake here raises TypeError (ValueError for a text the
// library cannot take) naming the member, the parameter and what it takes, never a value.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/KDLToolkit.h"

namespace toolkitpy {

namespace py = pybind11;

enum class Takes {
  BUFFER,    // a bytes-like object as it is, a str one byte per character, or None
  TEXT,      // a path, a name or an option text: str, bytes, a path-like object or None
  DOCUMENT,  // a buffer or a text, as the call decides
  NUMBER,    // an int within a C long
  INT,       // an int within a C int
  ADD_SIGN,  // any int: one beyond a long is held at the nearest end
};

struct Parameter {
  const char* name;
  Takes takes;
  std::optional<long> byDefault = std::nullopt;  // a NUMBER that may be left out
};

class Arguments {
 public:
  // Raises TypeError for an argument missing, one too many, one given twice or a keyword the
  // member does not have.
  Arguments(const char* member, const std::vector<Parameter>& parameters, const py::args& args,
            const py::kwargs& kwargs);

  // The value as it was handed over.
  py::object operator[](std::size_t i) const { return values_[i]; }

  toolkit::Text Buffer(std::size_t i) const;
  toolkit::Text PlainText(std::size_t i) const;
  // content: the document travels as its bytes, otherwise as its path.
  toolkit::Text Document(std::size_t i, bool content) const;
  long Number(std::size_t i) const;  // its default when left out
  int Int(std::size_t i) const;
  long AddSign(std::size_t i) const;

 private:
  [[noreturn]] void Refuse(std::size_t i, const std::string& why) const;
  [[noreturn]] void RefuseText(std::size_t i, const std::string& why) const;

  const char* member_;
  const std::vector<Parameter>& parameters_;
  std::vector<py::object> values_;
};

// The toolkit object a member was called on.
toolkit::CKDLToolkit& Self(py::handle self, const char* member);

// "member(first, second...)": the call's form, for the member's help.
std::string Signature(const char* member, const std::vector<Parameter>& parameters);

}  // namespace toolkitpy
