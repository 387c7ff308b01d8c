// The native methods of the Java class com.vantorel.kdl.QVBasic. Each one turns its Java
// arguments into the library's texts, calls one export on the Java thread that called it, and
// hands the result back. The Java class itself ships with the Java program, not here.
#include <jni.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <optional>
#include <string>

#include "VtrSecurityWrapper.h"
#include "library/core/JavaText.h"
#include "library/signature/ErrorTexts.h"

namespace {

constexpr int ERROR_STRING_SIZE = 512;
constexpr int VERIFY_ERROR_SIZE = 1024;

// One Java string argument as the library's text. Wiped when it goes, since one of them is the
// PIN.
class JavaArgument {
 public:
  JavaArgument() = default;
  JavaArgument(const JavaArgument&) = delete;
  JavaArgument& operator=(const JavaArgument&) = delete;
  ~JavaArgument() {
    if (text) OPENSSL_cleanse(text->data(), text->size());
  }

  // Takes the string; false, with a Java exception pending, when it is null and required, or when
  // it holds a NUL character: the library would read the text only up to it, and a path cut
  // short there names another file.
  bool Take(JNIEnv* env, jstring value, const char* name, bool required = true) {
    if (!value) {
      if (required) Throw(env, "java/lang/NullPointerException", "Argomento mancante: ", name);
      return !required;
    }
    const jsize length = env->GetStringLength(value);
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    env->GetStringRegion(value, 0, length, reinterpret_cast<jchar*>(units.data()));
    const bool failed = env->ExceptionCheck();
    if (!failed && units.find(u'\0') == std::u16string::npos) text = JavaTextToLibrary(units);
    OPENSSL_cleanse(units.data(), units.size() * sizeof(char16_t));
    if (failed) return false;
    if (!text) {
      Throw(env, "java/lang/IllegalArgumentException", "Carattere nullo nell'argomento: ", name);
      return false;
    }
    return true;
  }

  // The text for the library; null for an optional argument that was null.
  const char* get() const { return text ? text->c_str() : nullptr; }

 private:
  static void Throw(JNIEnv* env, const char* exceptionClass, const char* message, const char* name) {
    const std::string text = std::string(message) + name;
    if (jclass type = env->FindClass(exceptionClass)) {
      env->ThrowNew(type, text.c_str());
      env->DeleteLocalRef(type);
    }
  }

  std::optional<std::string> text;
};

jstring ToJavaString(JNIEnv* env, std::string_view text) {
  const std::u16string units = LibraryTextToJava(text);
  return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_vantorel_kdl_QVBasic_Initialize(JNIEnv* env, jobject, jstring configFile) {
  JavaArgument config;
  if (!config.Take(env, configFile, "configFile", false)) return 0;
  return InitSecurityWrapperEX(nullptr, config.get());
}

JNIEXPORT void JNICALL Java_com_vantorel_kdl_QVBasic_Finalize(JNIEnv*, jobject) { Unload(); }

JNIEXPORT void JNICALL Java_com_vantorel_kdl_QVBasic_ShowConfig(JNIEnv*, jobject) { ViewProperty(); }

JNIEXPORT jint JNICALL Java_com_vantorel_kdl_QVBasic_Login(JNIEnv* env, jobject, jstring engineName, jstring param,
                                                           jstring pin, jstring dn, jint flags) {
  JavaArgument engine, parameter, secret, subject;
  if (!engine.Take(env, engineName, "engineName") || !parameter.Take(env, param, "param") ||
      !secret.Take(env, pin, "pin") || !subject.Take(env, dn, "dn"))
    return 1;
  return Login(flags, engine.get(), parameter.get(), secret.get(), subject.get());
}

JNIEXPORT jint JNICALL Java_com_vantorel_kdl_QVBasic_Logout(JNIEnv*, jobject) { return Logout(); }

JNIEXPORT jstring JNICALL Java_com_vantorel_kdl_QVBasic_GetErrorString(JNIEnv* env, jobject, jint code) {
  char text[ERROR_STRING_SIZE] = {};
  ErrGetString(code, text, sizeof text);
  return ToJavaString(env, text);
}

JNIEXPORT jint JNICALL Java_com_vantorel_kdl_QVBasic_Pkcs7Sign(JNIEnv* env, jobject, jboolean qualified,
                                                               jboolean detached, jstring in, jstring out) {
  JavaArgument input, output;
  if (!input.Take(env, in, "in") || !output.Take(env, out, "out")) return 1;
  return Pkcs7CreateFile(input.get(), output.get(), qualified ? 3 : 0, detached ? "detach" : nullptr, 0, 0, 0, 0, 1,
                         nullptr, 1);
}

JNIEXPORT jint JNICALL Java_com_vantorel_kdl_QVBasic_PDFSign(JNIEnv* env, jobject, jboolean qualified, jstring in,
                                                             jstring out) {
  JavaArgument input, output;
  if (!input.Take(env, in, "in") || !output.Take(env, out, "out")) return 1;
  return Pkcs7CreateFile(input.get(), output.get(), qualified ? 7 : 6, nullptr, 0, 0, 0, 0, 1, nullptr, 1);
}

JNIEXPORT jstring JNICALL Java_com_vantorel_kdl_QVBasic_Verify(JNIEnv* env, jobject, jstring in, jstring out) {
  JavaArgument input, output;
  if (!input.Take(env, in, "in") || !output.Take(env, out, "out")) return nullptr;
  char* report = nullptr;
  const int result = Pkcs7OpenFile(input.get(), output.get(), 1, &report);
  if (report) {
    jstring text = ToJavaString(env, report);
    SafeDeleteCharArray(report);
    return text;
  }
  char text[VERIFY_ERROR_SIZE];
  std::snprintf(text, sizeof text, "Error:%d %s", result, FormatErrorText(result));
  return ToJavaString(env, text);
}

}  // extern "C"
