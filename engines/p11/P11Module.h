// One load of a PKCS#11 module file and its function list.
#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>

class P11Module {
 public:
  // Loads the file, binds C_GetFunctionList and calls it. Null, with the reason in error, when
  // the file does not load, lacks the function, or hands out no usable list.
  static std::unique_ptr<P11Module> Load(const std::string& path, std::string* error);
  // Whether a Load of this thread failed since the last call.
  static bool TakeLoadFailure();
  // Unloads the file (the module stays in the process while another load holds it).
  ~P11Module();
  P11Module(const P11Module&) = delete;
  P11Module& operator=(const P11Module&) = delete;

  CK_FUNCTION_LIST_PTR Functions() const { return functions_; }
  const std::string& File() const { return file_; }

  // C_Initialize with OS locking, else with a null argument. A module that some other load in
  // the process initialised already counts as initialised.
  CK_RV Initialize();
  // C_Finalize, but only when Initialize of this load started the module: another load may
  // still work with it.
  void Finalize();

 private:
  P11Module() = default;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST_PTR functions_ = nullptr;
  std::string file_;
  bool initialisedHere_ = false;
};
