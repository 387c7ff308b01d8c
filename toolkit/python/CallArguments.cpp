#include "toolkit/python/CallArguments.h"

#include <limits>

namespace toolkitpy {
namespace {

const char* WhatItTakes(Takes takes) {
  switch (takes) {
    case Takes::BUFFER:
      return "a bytes-like object, str or None";
    case Takes::TEXT:
      return "str, bytes, a path-like object or None";
    case Takes::DOCUMENT:
      return "a bytes-like object, str, a path-like object or None";
    case Takes::NUMBER:
    case Takes::INT:
    case Takes::ADD_SIGN:
      break;
  }
  return "an int";
}

std::string Names(const std::vector<Parameter>& parameters) {
  std::string names;
  for (const Parameter& parameter : parameters) names += (names.empty() ? "" : ", ") + std::string(parameter.name);
  return names;
}

template <typename T>
bool Load(const py::handle& value, T& out) {
  py::detail::make_caster<T> caster;
  if (!caster.load(value, true)) return false;
  out = py::detail::cast_op<T>(caster);
  return true;
}

}  // namespace

Arguments::Arguments(const char* member, const std::vector<Parameter>& parameters, const py::args& args,
                     const py::kwargs& kwargs)
    : member_(member), parameters_(parameters), values_(parameters.size()) {
  const std::string head = std::string(member) + "()";
  if (args.size() > parameters.size()) {
    throw py::type_error(head + (parameters.empty() ? std::string(" takes no arguments")
                                                    : " takes " + std::to_string(parameters.size()) +
                                                          (parameters.size() == 1 ? " argument (" : " arguments (") +
                                                          Names(parameters) + ")") +
                         " but " + std::to_string(args.size()) + (args.size() == 1 ? " was given" : " were given"));
  }
  for (std::size_t i = 0; i < args.size(); ++i) values_[i] = args[i];
  for (auto [key, value] : kwargs) {
    std::size_t i = 0;
    // Compared without converting the key, which a script may have made of any text.
    while (i < parameters.size() && PyUnicode_CompareWithASCIIString(key.ptr(), parameters[i].name) != 0) ++i;
    if (i == parameters.size()) {
      throw py::type_error(head + " got a keyword argument it does not have; " +
                           (parameters.empty() ? std::string("it takes none")
                                               : "its arguments are " + Names(parameters)));
    }
    if (values_[i]) throw py::type_error(head + " got argument '" + parameters[i].name + "' twice");
    values_[i] = py::reinterpret_borrow<py::object>(value);
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (!values_[i] && !parameters[i].byDefault) {
      throw py::type_error(head + " missing argument '" + parameters[i].name + "' (" +
                           WhatItTakes(parameters[i].takes) + ")");
    }
  }
}

void Arguments::Refuse(std::size_t i, const std::string& why) const {
  throw py::type_error(std::string(member_) + "() argument '" + parameters_[i].name + "': " + why);
}

void Arguments::RefuseText(std::size_t i, const std::string& why) const {
  throw py::value_error(std::string(member_) + "() argument '" + parameters_[i].name + "': " + why);
}

// Any bytes-like object (bytes, bytearray, memoryview...) as it is, a str one byte per character.
toolkit::Text Arguments::Buffer(std::size_t i) const {
  const py::handle value = values_[i];
  if (value.is_none()) return std::nullopt;
  if (PyObject_CheckBuffer(value.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_FULL_RO) != 0) {
      PyErr_Clear();
      Refuse(i, "a readable bytes-like object expected");
    }
    std::string bytes(static_cast<size_t>(view.len), '\0');
    int copied = PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C');
    PyBuffer_Release(&view);
    if (copied != 0) throw py::error_already_set();
    return bytes;
  }
  if (py::isinstance<py::str>(value)) {
    PyObject* latin1 = PyUnicode_AsLatin1String(value.ptr());
    if (!latin1) {
      PyErr_Clear();
      Refuse(i, "a text buffer holds only characters up to U+00FF; pass bytes");
    }
    py::bytes bytes = py::reinterpret_steal<py::bytes>(latin1);
    return std::string(bytes);
  }
  Refuse(i, std::string(WhatItTakes(Takes::BUFFER)) + " expected");
}

// The text in the library's encoding, which becomes a C string ending at its first NUL: a path
// with a NUL inside would name another file, so a NUL is refused with the ValueError of Python's
// own file functions. Their UnicodeEncodeError would carry the whole text, a password as well.
toolkit::Text Arguments::PlainText(std::size_t i) const {
  const py::handle value = values_[i];
  if (value.is_none()) return std::nullopt;
  py::object encoded;
  try {
    encoded = py::module_::import("os").attr("fsencode")(value);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_UnicodeError)) RefuseText(i, "a character without an encoding (a lone surrogate)");
    if (!e.matches(PyExc_TypeError)) throw;
    Refuse(i, std::string(WhatItTakes(Takes::TEXT)) + " expected");
  }
  std::string text = py::bytes(encoded);
  if (text.find('\0') != std::string::npos) RefuseText(i, "embedded null byte");
  return text;
}

toolkit::Text Arguments::Document(std::size_t i, bool content) const { return content ? Buffer(i) : PlainText(i); }

// As pybind11 converts a long: an int or an object with __index__ or __int__, never a float.
long Arguments::Number(std::size_t i) const {
  if (!values_[i]) return parameters_[i].byDefault.value_or(0);
  long number = 0;
  if (!Load(values_[i], number)) Refuse(i, "an int (a C long) expected");
  return number;
}

int Arguments::Int(std::size_t i) const {
  int number = 0;
  if (!Load(values_[i], number)) Refuse(i, "an int (a C int) expected");
  return number;
}

// A Python int has no bound: one beyond a long is a mode without a meaning, which the call
// answers with 20105 like any other, not a TypeError.
long Arguments::AddSign(std::size_t i) const {
  long mode = 0;
  if (Load(values_[i], mode)) return mode;
  const py::handle value = values_[i];
  if (!PyFloat_Check(value.ptr()) && PyIndex_Check(value.ptr())) {
    int overflow = 0;
    PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (PyErr_Occurred()) PyErr_Clear();
    if (overflow != 0) return overflow > 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
  }
  Refuse(i, "an int expected");
}

toolkit::CKDLToolkit& Self(py::handle self, const char* member) {
  if (!py::isinstance<toolkit::CKDLToolkit>(self)) throw py::type_error(std::string(member) + "() needs a KDLToolkit");
  return self.cast<toolkit::CKDLToolkit&>();
}

std::string Signature(const char* member, const std::vector<Parameter>& parameters) {
  std::string text = std::string(member) + "(";
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    text += (i ? ", " : "") + std::string(parameters[i].name);
    if (parameters[i].byDefault) text += "=" + std::to_string(*parameters[i].byDefault);
  }
  return text + ")";
}

}  // namespace toolkitpy
