// The Python module QVKDLToolkit: class KDLToolkit over the toolkit object. [in] and [in, out]
// arguments are parameters; a member answers the tuple of its [out] and [in, out] values in order
// with its result last, or its result alone. None is a null argument and an [out] value the
// library did not write; an [in, out] value not replaced comes back as it was passed. Buffers are
// bytes (a str buffer is taken one byte per character); paths and names are str, bytes or
// path-like objects. Result codes never raise; an argument missing, one too many or of a wrong type
// raises TypeError, a path or name holding a NUL ValueError, each naming the member and the
// argument but no value handed over.
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "library/core/JavaText.h"
#include "toolkit/KDLToolkit.h"
#include "toolkit/ToolkitProcess.h"
#include "toolkit/python/CallArguments.h"

namespace py = pybind11;
using toolkit::CKDLToolkit;
using toolkit::Text;
using toolkitpy::Arguments;
using toolkitpy::Parameter;
using toolkitpy::Self;
using toolkitpy::Signature;
using toolkitpy::Takes;

namespace {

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

// Defines the members on the class, each binding its own arguments (see CallArguments.h): body is
// called with the toolkit object and the arguments bound to the member's parameters.
class Members {
 public:
  explicit Members(py::class_<CKDLToolkit>& cls) : cls_(cls) {}

  template <typename Body>
  Members& Def(const char* name, std::vector<Parameter> parameters, Body body) {
    const std::string signature = Signature(name, parameters);
    cls_.def(name, Bound(name, std::move(parameters), body), signature.c_str());
    return *this;
  }

  template <typename Body>
  Members& Property(const char* name, Body body) {
    cls_.def_property_readonly(
        name, py::cpp_function(Bound(name, {}, [body](CKDLToolkit& self, const Arguments&) { return body(self); })));
    return *this;
  }

 private:
  template <typename Body>
  static auto Bound(const char* name, std::vector<Parameter> parameters, Body body) {
    return [name, parameters = std::move(parameters), body](py::handle self, py::args args, py::kwargs kwargs) {
      const Arguments given(name, parameters, args, kwargs);
      return body(Self(self, name), given);
    };
  }

  py::class_<CKDLToolkit>& cls_;
};

}  // namespace

PYBIND11_MODULE(QVKDLToolkit, m) {
  m.doc() = "The Lumadex security library in the script's own process.";
  // pybind11's own would show "(self, *args, **kwargs)": each member's help is its call's form.
  py::options options;
  options.disable_function_signatures();

  constexpr Takes BUFFER = Takes::BUFFER, TEXT = Takes::TEXT, DOCUMENT = Takes::DOCUMENT, NUMBER = Takes::NUMBER;
  py::class_<CKDLToolkit> cls(m, "KDLToolkit");
  cls.def(py::init([](py::args args, py::kwargs kwargs) {
    static const std::vector<Parameter> none;
    Arguments("KDLToolkit", none, args, kwargs);
    return new CKDLToolkit();
  }));
  Members(cls)
      .Def("Init", {{"hwnd", NUMBER}, {"conffile", TEXT}},
           [](CKDLToolkit& self, const Arguments& a) {
             // A number from a script names no window of this process: the library's dialogs get
             // no owner. It is checked all the same.
             (void)a.Number(0);
             Text file = a.PlainText(1);
             return Unlocked([&] { return self.Init(nullptr, file); });
           })
      .Def("Logon", {{"enginename", TEXT}, {"param", TEXT}, {"password", TEXT}, {"dn", TEXT}},
           [](CKDLToolkit& self, const Arguments& a) {
             Text engine = a.PlainText(0), parameter = a.PlainText(1), pin = a.PlainText(2), subject = a.PlainText(3);
             return Unlocked([&] { return self.Logon(engine, parameter, pin, subject); });
           })
      .Def("Logout", {}, [](CKDLToolkit& self, const Arguments&) { Unlocked([&] { self.Logout(); }); })
      .Def("P7CreateBuffer",
           {{"inbuff", BUFFER},
            {"op", NUMBER},
            {"detachorlist", BUFFER},
            {"ts", NUMBER},
            {"addsign", Takes::ADD_SIGN},
            {"smime", NUMBER},
            {"format", NUMBER}},
           [](CKDLToolkit& self, const Arguments& a) {
             Text input = a.Buffer(0), options = a.Buffer(2);
             const long op = a.Number(1), ts = a.Number(3), addsign = a.AddSign(4), smime = a.Number(5),
                        format = a.Number(6);
             Text output, report;
             long result = Unlocked([&] {
               return self.P7CreateBuffer(input, &output, op, options, ts, addsign, smime, format, &report);
             });
             return py::make_tuple(BytesOut(output), TextOut(report), result);
           })
      .Def("P7OpenBuffer", {{"inbuff", BUFFER}, {"outbuff", BUFFER}, {"onelevel", NUMBER}, {"format", NUMBER}},
           [](CKDLToolkit& self, const Arguments& a) {
             Text input = a.Buffer(0), given = a.Buffer(1);
             const long onelevel = a.Number(2), format = a.Number(3);
             Text content = given, report;
             long result =
                 Unlocked([&] { return self.P7OpenBuffer(input, &content, onelevel, &report, format); });
             py::object contentOut = content == given ? a[1] : BytesOut(content);
             return py::make_tuple(contentOut, TextOut(report), result);
           })
      .Def("ShowAddressBook", {},
           [](CKDLToolkit& self, const Arguments&) { Unlocked([&] { self.ShowAddressBook(); }); })
      .Def("ShowUserCertsList", {},
           [](CKDLToolkit& self, const Arguments&) { Unlocked([&] { self.ShowUserCertsList(); }); })
      .Def("P7CreateFile",
           {{"inbuff", TEXT},
            {"outbuff", TEXT},
            {"op", NUMBER},
            {"detachorlist", TEXT},
            {"ts", NUMBER},
            {"addsign", Takes::ADD_SIGN},
            {"smime", NUMBER},
            {"format", NUMBER}},
           [](CKDLToolkit& self, const Arguments& a) {
             Text input = a.PlainText(0), output = a.PlainText(1), options = a.PlainText(3);
             const long op = a.Number(2), ts = a.Number(4), addsign = a.AddSign(5), smime = a.Number(6),
                        format = a.Number(7);
             Text report;
             long result = Unlocked([&] {
               return self.P7CreateFile(input, output, op, options, ts, addsign, smime, format, &report);
             });
             return py::make_tuple(TextOut(report), result);
           })
      .Def("P7OpenFile", {{"inbuff", TEXT}, {"outbuff", TEXT}, {"onelevel", NUMBER}, {"format", NUMBER}},
           [](CKDLToolkit& self, const Arguments& a) {
             Text input = a.PlainText(0), output = a.PlainText(1);
             const long onelevel = a.Number(2), format = a.Number(3);
             Text report;
             long result = Unlocked([&] { return self.P7OpenFile(input, output, onelevel, &report, format); });
             return py::make_tuple(TextOut(report), result);
           })
      .Def("WipeFile", {{"inbuff", TEXT}},
           [](CKDLToolkit& self, const Arguments& a) {
             Text path = a.PlainText(0);
             return Unlocked([&] { return self.WipeFile(path); });
           })
      .Def("GetFileTypeP7", {{"inbuff", DOCUMENT}, {"format", NUMBER, 0}},
           [](CKDLToolkit& self, const Arguments& a) {
             long format = a.Number(1), type = 0, detached = 0;
             Text input = a.Document(0, format == -1);
             long result = Unlocked([&] { return self.GetFileTypeP7(input, &format, &type, &detached); });
             return py::make_tuple(format, type, detached, result);
           })
      .Def("InstallCerts", {},
           [](CKDLToolkit& self, const Arguments&) { return Unlocked([&] { return self.InstallCerts(); }); })
      .Def("RequestCerts", {},
           [](CKDLToolkit& self, const Arguments&) { return Unlocked([&] { return self.RequestCerts(); }); })
      .Def("Error2String", {{"err", NUMBER}},
           [](CKDLToolkit& self, const Arguments& a) {
             const long err = a.Number(0);
             return TextOut(Unlocked([&] { return self.Error2String(err); }));
           })
      .Def("GetConfValue", {{"key", TEXT}, {"name", TEXT}},
           [](CKDLToolkit& self, const Arguments& a) {
             Text section = a.PlainText(0), entry = a.PlainText(1);
             Text value;
             unsigned long result = Unlocked([&] { return self.GetConfValue(section, entry, &value); });
             return py::make_tuple(TextOut(value), result);
           })
      .Property("LastErrorCode", [](CKDLToolkit& self) { return Unlocked([&] { return self.LastErrorCode(); }); })
      .Property("LastErrorString",
                [](CKDLToolkit& self) { return TextOut(Unlocked([&] { return self.LastErrorString(); })); })
      .Def("ChangePin", {}, [](CKDLToolkit& self, const Arguments&) { Unlocked([&] { self.ChangePin(); }); })
      .Def("UserDN", {},
           [](CKDLToolkit& self, const Arguments&) { return TextOut(Unlocked([&] { return self.UserDN(); })); })
      .Def("UserDNExt", {{"type", Takes::INT}},
           [](CKDLToolkit& self, const Arguments& a) {
             const int type = a.Int(0);
             return TextOut(Unlocked([&] { return self.UserDNExt(type); }));
           })
      .Def("IsLogged", {},
           [](CKDLToolkit& self, const Arguments&) { return Unlocked([&] { return self.IsLogged(); }); })
      .Def("ShowUserFinger", {}, [](CKDLToolkit& self, const Arguments&) { Unlocked([&] { self.ShowUserFinger(); }); })
      .Def("UnblockPin", {}, [](CKDLToolkit& self, const Arguments&) { Unlocked([&] { self.UnblockPin(); }); })
      .Def("ChangePuk", {}, [](CKDLToolkit& self, const Arguments&) { Unlocked([&] { self.ChangePuk(); }); })
      .Property("LastXMLString",
                [](CKDLToolkit& self) { return TextOut(Unlocked([&] { return self.LastXMLString(); })); })
      .Property("LastOutString",
                [](CKDLToolkit& self) { return TextOut(Unlocked([&] { return self.LastOutString(); })); })
      .Def("OpenBasketSign",
           {{"nDoc", NUMBER}, {"docType", NUMBER}, {"opType", NUMBER}, {"previewType", NUMBER}, {"format", NUMBER}},
           [](CKDLToolkit& self, const Arguments& a) {
             const long nDoc = a.Number(0), docType = a.Number(1), opType = a.Number(2), previewType = a.Number(3),
                        format = a.Number(4);
             return Unlocked([&] { return self.OpenBasketSign(nDoc, docType, opType, previewType, format); });
           })
      .Def("WriteBasketSign", {{"content", DOCUMENT}, {"ext", TEXT}, {"label", TEXT}, {"index", TEXT}},
           [](CKDLToolkit& self, const Arguments& a) {
             const bool holdsContent = Unlocked([&] { return self.BasketHoldsContent(); });
             Text document = a.Document(0, holdsContent), ending = a.PlainText(1), text = a.PlainText(2),
                  position = a.PlainText(3);
             return Unlocked([&] { return self.WriteBasketSign(document, ending, text, position); });
           })
      .Def("ReadBasketSign", {{"index", TEXT}},
           [](CKDLToolkit& self, const Arguments& a) {
             Text given = a.PlainText(0);
             Text position = given, signedContent;
             bool holdsContent = false;
             long result = Unlocked([&] {
               holdsContent = self.BasketHoldsContent();
               return self.ReadBasketSign(&signedContent, &position);
             });
             py::object signedOut = holdsContent ? BytesOut(signedContent) : TextOut(signedContent);
             py::object indexOut = position == given ? a[0] : TextOut(position);
             return py::make_tuple(signedOut, indexOut, result);
           })
      .Def("CloseBasketSign", {},
           [](CKDLToolkit& self, const Arguments&) { return Unlocked([&] { return self.CloseBasketSign(); }); })
      .Def("Test", {}, [](CKDLToolkit& self, const Arguments&) { Unlocked([&] { self.Test(); }); });

  // The library ends with the interpreter, once, after the script's last call; a thread still
  // inside it keeps it until the process ends.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    if (!CloseCalls()) return;
    PyThreadState* state = PyEval_SaveThread();
    toolkit::UnloadLibrary();
    PyEval_RestoreThread(state);
  }));
}
