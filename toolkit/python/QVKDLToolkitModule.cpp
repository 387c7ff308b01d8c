// The Python module QVKDLToolkit: class KDLToolkit over the toolkit object. [in] and [in, out]
// arguments are parameters; a member answers the tuple of its [out] and [in, out] values in order
// with its result last, or its result alone. None is a null argument and an [out] value the
// library did not write; an [in, out] value not replaced comes back as it was passed. Buffers are
// bytes (a str buffer is taken one byte per character); paths and names are str, bytes or
// path-like objects. Result codes never raise; arguments of a wrong type raise TypeError, a path or
// name holding a NUL ValueError.
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "library/core/JavaText.h"
#include "toolkit/KDLToolkit.h"
#include "toolkit/ToolkitProcess.h"

namespace py = pybind11;
using toolkit::CKDLToolkit;
using toolkit::Text;

namespace {

// A buffer: any bytes-like object (bytes, bytearray, memoryview...) as it is, a str one byte per
// character.
Text Buffer(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (PyObject_CheckBuffer(value.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_FULL_RO) != 0) {
      PyErr_Clear();
      throw py::type_error(std::string(name) + ": a readable bytes-like object expected");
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
      throw py::type_error(std::string(name) + ": a text buffer holds only characters up to U+00FF; pass bytes");
    }
    py::bytes bytes = py::reinterpret_steal<py::bytes>(latin1);
    return std::string(bytes);
  }
  throw py::type_error(std::string(name) + ": a bytes-like object, str or None expected");
}

// A path, a name or an option text, in the library's encoding. Each becomes a C string, which ends
// at its first NUL: a path with a NUL inside would name another file, so a NUL is refused with the
// ValueError of Python's own file functions.
Text PlainText(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  py::object os = py::module_::import("os");
  py::object encoded;
  try {
    encoded = os.attr("fsencode")(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    throw py::type_error(std::string(name) + ": str, bytes, a path-like object or None expected");
  }
  std::string text = py::bytes(encoded);
  if (text.find('\0') != std::string::npos) throw py::value_error(std::string(name) + ": embedded null byte");
  return text;
}

// A document of a basket or a type query: content or a path.
Text Document(const py::handle& value, bool content, const char* name) {
  return content ? Buffer(value, name) : PlainText(value, name);
}

// The library's text: UTF-8, a stray byte read as its Latin-1 character.
py::object TextOut(const std::string& text) { return py::cast(LibraryTextToJava(text)); }
py::object TextOut(const Text& text) { return text ? TextOut(*text) : py::none(); }
py::object BytesOut(const Text& bytes) { return bytes ? py::object(py::bytes(*bytes)) : py::object(py::none()); }

// Toolkit calls made without the interpreter's lock, counted so that the interpreter's end can
// tell them apart. A thread that comes back from the library once the interpreter is ending
// never takes the lock again: the interpreter would end that thread from inside this module,
// which C++ cannot unwind through. It waits there for the process to end instead, as the
// interpreter's own threads do.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  int inLibrary = 0;
  int retaking = 0;  // back from the library, waiting for the interpreter's lock
  bool closing = false;
};
Calls& calls() {
  static Calls* shared = new Calls();  // outlives every thread that may still use it
  return *shared;
}

[[noreturn]] void Park() {
  for (;;) pause();
}

bool EnterLibrary() {
  std::lock_guard<std::mutex> lock(calls().mutex);
  if (calls().closing) return false;
  ++calls().inLibrary;
  return true;
}

bool LeaveLibrary() {
  std::lock_guard<std::mutex> lock(calls().mutex);
  --calls().inLibrary;
  calls().changed.notify_all();
  if (calls().closing || _Py_IsFinalizing()) return false;
  ++calls().retaking;
  return true;
}

void Retaken() {
  std::lock_guard<std::mutex> lock(calls().mutex);
  --calls().retaking;
  calls().changed.notify_all();
}

// The toolkit call, made without the interpreter's lock: other threads of the script run while
// the library works, and the toolkit never touches a Python object meanwhile.
template <typename F>
auto Unlocked(F&& call) {
  PyThreadState* state = PyEval_SaveThread();
  if (!EnterLibrary()) Park();
  auto back = [&] {
    if (!LeaveLibrary()) Park();
    PyEval_RestoreThread(state);
    Retaken();
  };
  try {
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      back();
    } else {
      auto result = call();
      back();
      return result;
    }
  } catch (...) {
    back();
    throw;
  }
}

// At the interpreter's end, before it stops taking threads back: from here no thread re-enters
// it from the library, and one already on its way back is let in first. A call still in the
// library gets a few seconds to come out, so that the process does not tear down what it uses.
// True when no call is in the library any more.
bool CloseCalls() {
  PyThreadState* state = PyEval_SaveThread();
  bool idle = false;
  {
    std::unique_lock<std::mutex> lock(calls().mutex);
    calls().closing = true;
    calls().changed.wait(lock, [] { return calls().retaking == 0; });
    idle = calls().changed.wait_for(lock, std::chrono::seconds(10), [] { return calls().inLibrary == 0; });
  }
  PyEval_RestoreThread(state);
  return idle;
}

// An add-sign mode. A Python int has no bound: one beyond a long is held at the nearest end, a mode
// without a meaning that the call answers with 20105 like any other, not a TypeError. Anything
// else converts as a long argument does.
struct AddSign {
  long mode = 0;
};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<AddSign> {
  PYBIND11_TYPE_CASTER(AddSign, const_name("int"));

  bool load(handle src, bool convert) {
    make_caster<long> asLong;
    if (asLong.load(src, convert)) {
      value.mode = cast_op<long>(asLong);
      return true;
    }
    if (PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr())) return false;
    int overflow = 0;
    PyLong_AsLongAndOverflow(src.ptr(), &overflow);
    if (PyErr_Occurred()) PyErr_Clear();
    if (overflow == 0) return false;
    value.mode = overflow > 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
    return true;
  }
};

}  // namespace pybind11::detail

PYBIND11_MODULE(QVKDLToolkit, m) {
  m.doc() = "The Lumadex security library in the script's own process.";

  py::class_<CKDLToolkit>(m, "KDLToolkit")
      .def(py::init<>())
      .def(
          "Init",
          [](CKDLToolkit& self, long hwnd, py::object conffile) {
            // A number from a script names no window of this process: the library's dialogs get
            // no owner.
            (void)hwnd;
            Text file = PlainText(conffile, "conffile");
            return Unlocked([&] { return self.Init(nullptr, file); });
          },
          py::arg("hwnd"), py::arg("conffile"))
      .def(
          "Logon",
          [](CKDLToolkit& self, py::object enginename, py::object param, py::object password, py::object dn) {
            Text engine = PlainText(enginename, "enginename"), parameter = PlainText(param, "param"),
                 pin = PlainText(password, "password"), subject = PlainText(dn, "dn");
            return Unlocked([&] { return self.Logon(engine, parameter, pin, subject); });
          },
          py::arg("enginename"), py::arg("param"), py::arg("password"), py::arg("dn"))
      .def("Logout", [](CKDLToolkit& self) { Unlocked([&] { self.Logout(); }); })
      .def(
          "P7CreateBuffer",
          [](CKDLToolkit& self, py::object inbuff, long op, py::object detachorlist, long ts, AddSign addsign,
             long smime, long format) {
            Text input = Buffer(inbuff, "inbuff"), options = Buffer(detachorlist, "detachorlist");
            Text output, report;
            long result = Unlocked([&] {
              return self.P7CreateBuffer(input, &output, op, options, ts, addsign.mode, smime, format, &report);
            });
            return py::make_tuple(BytesOut(output), TextOut(report), result);
          },
          py::arg("inbuff"), py::arg("op"), py::arg("detachorlist"), py::arg("ts"), py::arg("addsign"),
          py::arg("smime"), py::arg("format"))
      .def(
          "P7OpenBuffer",
          [](CKDLToolkit& self, py::object inbuff, py::object outbuff, long onelevel, long format) {
            Text input = Buffer(inbuff, "inbuff"), given = Buffer(outbuff, "outbuff");
            Text content = given, report;
            long result =
                Unlocked([&] { return self.P7OpenBuffer(input, &content, onelevel, &report, format); });
            py::object contentOut = content == given ? outbuff : BytesOut(content);
            return py::make_tuple(contentOut, TextOut(report), result);
          },
          py::arg("inbuff"), py::arg("outbuff"), py::arg("onelevel"), py::arg("format"))
      .def("ShowAddressBook", [](CKDLToolkit& self) { Unlocked([&] { self.ShowAddressBook(); }); })
      .def("ShowUserCertsList", [](CKDLToolkit& self) { Unlocked([&] { self.ShowUserCertsList(); }); })
      .def(
          "P7CreateFile",
          [](CKDLToolkit& self, py::object inbuff, py::object outbuff, long op, py::object detachorlist, long ts,
             AddSign addsign, long smime, long format) {
            Text input = PlainText(inbuff, "inbuff"), output = PlainText(outbuff, "outbuff"),
                 options = PlainText(detachorlist, "detachorlist");
            Text report;
            long result = Unlocked([&] {
              return self.P7CreateFile(input, output, op, options, ts, addsign.mode, smime, format, &report);
            });
            return py::make_tuple(TextOut(report), result);
          },
          py::arg("inbuff"), py::arg("outbuff"), py::arg("op"), py::arg("detachorlist"), py::arg("ts"),
          py::arg("addsign"), py::arg("smime"), py::arg("format"))
      .def(
          "P7OpenFile",
          [](CKDLToolkit& self, py::object inbuff, py::object outbuff, long onelevel, long format) {
            Text input = PlainText(inbuff, "inbuff"), output = PlainText(outbuff, "outbuff");
            Text report;
            long result = Unlocked([&] { return self.P7OpenFile(input, output, onelevel, &report, format); });
            return py::make_tuple(TextOut(report), result);
          },
          py::arg("inbuff"), py::arg("outbuff"), py::arg("onelevel"), py::arg("format"))
      .def(
          "WipeFile",
          [](CKDLToolkit& self, py::object inbuff) {
            Text path = PlainText(inbuff, "inbuff");
            return Unlocked([&] { return self.WipeFile(path); });
          },
          py::arg("inbuff"))
      .def(
          "GetFileTypeP7",
          [](CKDLToolkit& self, py::object inbuff, long format) {
            Text input = Document(inbuff, format == -1, "inbuff");
            long type = 0, detached = 0;
            long result = Unlocked([&] { return self.GetFileTypeP7(input, &format, &type, &detached); });
            return py::make_tuple(format, type, detached, result);
          },
          py::arg("inbuff"), py::arg("format") = 0)
      .def("InstallCerts", [](CKDLToolkit& self) { return Unlocked([&] { return self.InstallCerts(); }); })
      .def("RequestCerts", [](CKDLToolkit& self) { return Unlocked([&] { return self.RequestCerts(); }); })
      .def(
          "Error2String",
          [](CKDLToolkit& self, long err) { return TextOut(Unlocked([&] { return self.Error2String(err); })); },
          py::arg("err"))
      .def(
          "GetConfValue",
          [](CKDLToolkit& self, py::object key, py::object name) {
            Text section = PlainText(key, "key"), entry = PlainText(name, "name");
            Text value;
            unsigned long result = Unlocked([&] { return self.GetConfValue(section, entry, &value); });
            return py::make_tuple(TextOut(value), result);
          },
          py::arg("key"), py::arg("name"))
      .def_property_readonly("LastErrorCode",
                             [](CKDLToolkit& self) { return Unlocked([&] { return self.LastErrorCode(); }); })
      .def_property_readonly(
          "LastErrorString",
          [](CKDLToolkit& self) { return TextOut(Unlocked([&] { return self.LastErrorString(); })); })
      .def("ChangePin", [](CKDLToolkit& self) { Unlocked([&] { self.ChangePin(); }); })
      .def("UserDN", [](CKDLToolkit& self) { return TextOut(Unlocked([&] { return self.UserDN(); })); })
      .def(
          "UserDNExt",
          [](CKDLToolkit& self, int type) { return TextOut(Unlocked([&] { return self.UserDNExt(type); })); },
          py::arg("type"))
      .def("IsLogged", [](CKDLToolkit& self) { return Unlocked([&] { return self.IsLogged(); }); })
      .def("ShowUserFinger", [](CKDLToolkit& self) { Unlocked([&] { self.ShowUserFinger(); }); })
      .def("UnblockPin", [](CKDLToolkit& self) { Unlocked([&] { self.UnblockPin(); }); })
      .def("ChangePuk", [](CKDLToolkit& self) { Unlocked([&] { self.ChangePuk(); }); })
      .def_property_readonly(
          "LastXMLString", [](CKDLToolkit& self) { return TextOut(Unlocked([&] { return self.LastXMLString(); })); })
      .def_property_readonly(
          "LastOutString", [](CKDLToolkit& self) { return TextOut(Unlocked([&] { return self.LastOutString(); })); })
      .def(
          "OpenBasketSign",
          [](CKDLToolkit& self, long nDoc, long docType, long opType, long previewType, long format) {
            return Unlocked([&] { return self.OpenBasketSign(nDoc, docType, opType, previewType, format); });
          },
          py::arg("nDoc"), py::arg("docType"), py::arg("opType"), py::arg("previewType"), py::arg("format"))
      .def(
          "WriteBasketSign",
          [](CKDLToolkit& self, py::object content, py::object ext, py::object label, py::object index) {
            const bool holdsContent = Unlocked([&] { return self.BasketHoldsContent(); });
            Text document = Document(content, holdsContent, "content"), ending = PlainText(ext, "ext"),
                 text = PlainText(label, "label"), position = PlainText(index, "index");
            return Unlocked([&] { return self.WriteBasketSign(document, ending, text, position); });
          },
          py::arg("content"), py::arg("ext"), py::arg("label"), py::arg("index"))
      .def(
          "ReadBasketSign",
          [](CKDLToolkit& self, py::object index) {
            Text given = PlainText(index, "index");
            Text position = given, signedContent;
            bool holdsContent = false;
            long result = Unlocked([&] {
              holdsContent = self.BasketHoldsContent();
              return self.ReadBasketSign(&signedContent, &position);
            });
            py::object signedOut = holdsContent ? BytesOut(signedContent) : TextOut(signedContent);
            py::object indexOut = position == given ? index : TextOut(position);
            return py::make_tuple(signedOut, indexOut, result);
          },
          py::arg("index"))
      .def("CloseBasketSign", [](CKDLToolkit& self) { return Unlocked([&] { return self.CloseBasketSign(); }); })
      .def("Test", [](CKDLToolkit& self) { Unlocked([&] { self.Test(); }); });

  // The library ends with the interpreter, once, after the script's last call; a thread still
  // inside it keeps it until the process ends.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    if (!CloseCalls()) return;
    PyThreadState* state = PyEval_SaveThread();
    toolkit::UnloadLibrary();
    PyEval_RestoreThread(state);
  }));
}
