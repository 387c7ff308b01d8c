/*
 * Loads a PKCS#11 module file through the platform loader, fetches its function list, and accepts
 * the module only when every entry the engine calls without a test is present. A failed Load sets
 * a per-thread flag that TakeLoadFailure reads and clears, so callers can tell a module that did
 * not load from a missing token. Initialize records whether this object started the module, and
 * Finalize calls C_Finalize only in that case.
 */
#include "engines/p11/P11Module.h"

#include "platform/Module.h"

namespace {

// The entries the engine calls without a test; a module missing one is not taken.
bool HasEntries(const CK_FUNCTION_LIST* f) {
  return f->C_Initialize && f->C_Finalize && f->C_GetInfo && f->C_GetSlotList && f->C_GetSlotInfo &&
         f->C_GetTokenInfo && f->C_OpenSession && f->C_CloseSession && f->C_Login && f->C_Logout &&
         f->C_InitPIN && f->C_SetPIN && f->C_GetAttributeValue && f->C_FindObjectsInit && f->C_FindObjects &&
         f->C_FindObjectsFinal && f->C_SignInit && f->C_Sign && f->C_DecryptInit && f->C_Decrypt;
}

// Per thread, so one thread's failed load never shows up in another's answer.
thread_local bool loadFailed = false;

}  // namespace

bool P11Module::TakeLoadFailure() {
  const bool failed = loadFailed;
  loadFailed = false;
  return failed;
}

std::unique_ptr<P11Module> P11Module::Load(const std::string& path, std::string* error) {
  // Plain new because the constructor is private. On any failure below, the unique_ptr deletes the
  // object, and its destructor unloads a handle that was opened.
  std::unique_ptr<P11Module> module(new P11Module);
  module->file_ = path;
  module->handle_ = platform::LoadModule(path, error);
  if (!module->handle_) {
    loadFailed = true;
    return nullptr;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(platform::FindSymbol(module->handle_, "C_GetFunctionList"));
  if (!getList) {
    *error = "C_GetFunctionList mancante";
    loadFailed = true;
    return nullptr;
  }
  CK_FUNCTION_LIST_PTR list = nullptr;
  CK_RV rv = getList(&list);
  // A call that returned CKR_OK but gave a null list or a list missing entries is refused too; the
  // message then shows code 0.
  if (rv != CKR_OK || !list || !HasEntries(list)) {
    *error = "C_GetFunctionList fallita (" + std::to_string(rv) + ")";
    loadFailed = true;
    return nullptr;
  }
  module->functions_ = list;
  return module;
}

P11Module::~P11Module() {
  if (handle_) platform::UnloadModule(handle_);
}

CK_RV P11Module::Initialize() {
  // The zeroed arguments pass no mutex callbacks, only the flag allowing the operating system's
  // locking.
  CK_C_INITIALIZE_ARGS args = {};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = functions_->C_Initialize(&args);
  // Any refusal other than "already initialised" retries with a null argument.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) rv = functions_->C_Initialize(nullptr);
  if (rv == CKR_OK) initialisedHere_ = true;
  // A module already started elsewhere counts as success, but initialisedHere_ stays false, so
  // Finalize leaves it running.
  return rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? CKR_OK : rv;
}

void P11Module::Finalize() {
  // Cleared afterwards, so a second Finalize does nothing.
  if (initialisedHere_) functions_->C_Finalize(nullptr);
  initialisedHere_ = false;
}
