/*
 * Keeps the two settings records in file-scope statics and moves them between those records and
 * the configuration database, one section per record. Loading sets each field to its default and
 * then to the stored value if the read succeeds, recording whether that key is locked. Saving
 * writes each value field back but never the locked flags or the page titles. The base record's
 * load and save both end by resetting the log options. LoadSaveBaseSettings picks the direction
 * for both records, base first, and the getters hand out pointers to the same statics, so the
 * settings pages edit them in place.
 */
#include "library/core/BaseConfig.h"

#include <cstdio>
#include <cstring>

#include "library/core/ConfigDb.h"
#include "library/core/LocalisedText.h"
#include "library/core/Log.h"

namespace {

BaseConfig base;
KdlConfig kdl;

const char* const BASE = "BaseConfig";
const char* const KDL = "KDL";

// The default is written first, so a failed read leaves the default and an unlocked flag. The
// value passes through a 1024-byte buffer and is then cut by snprintf to the field's size.
void ReadText(const char* section, const char* key, char* field, int size, const char* def, int* locked) {
  snprintf(field, size, "%s", def);
  *locked = 0;
  char buf[1024];
  int lk = 0;
  if (ConfigDbRead(section, key, buf, sizeof buf, nullptr, &lk) == 0) {
    snprintf(field, size, "%s", buf);
    *locked = lk;
  }
  // Zeroes the stack copy of the value before return, since the value may be the proxy password.
  memset(buf, 0, sizeof buf);
}

// Same pattern as ReadText for numbers: the read gets no text buffer and returns the value through
// the int pointer.
void ReadNumber(const char* section, const char* key, int* field, int def, int* locked) {
  *field = def;
  *locked = 0;
  int v = 0, lk = 0;
  if (ConfigDbRead(section, key, nullptr, 0, &v, &lk) == 0) {
    *field = v;
    *locked = lk;
  }
}

// Runs after every load and every save, so a new log file or level takes effect at once.
void ConfigureLog() { SetLogOptions(base.LogFile, base.LogLevel, LOG_MODULE_NAME, LOG_MAX_SIZE, 0); }

}  // namespace

// The pointers stay valid for the life of the program, because both records are statics of this
// file.
BaseConfig* GetBaseConfig() { return &base; }
KdlConfig* GetKdlConfig() { return &kdl; }

// The page titles come from the localised texts rather than the database, and nothing ever saves
// them.
void LoadBaseConfig() {
  GetLocalisedString(0, "BASE_CONF", "PROPPAGETITLE", "Security Base Parameters", base.pageTitle,
                     sizeof base.pageTitle);
  GetLocalisedString(0, "BASE_CONF", "PROPPAGETITLE2", "Administrative Functions", base.pageTitle2,
                     sizeof base.pageTitle2);
  ReadText(BASE, "LogFile", base.LogFile, sizeof base.LogFile, "VTRSECWRAPPER.LOG", &base.LogFileLocked);
  ReadNumber(BASE, "LogLevel", &base.LogLevel, 0, &base.LogLevelLocked);
  // The timeout is kept as text, so the default is the string "60" rather than a number.
  ReadText(BASE, "LoginTimeout", base.LoginTimeout, sizeof base.LoginTimeout, "60", &base.LoginTimeoutLocked);
  ReadText(BASE, "UpdServer", base.UpdServer, sizeof base.UpdServer, "HTTP://", &base.UpdServerLocked);
  ReadText(BASE, "UpdConfig", base.UpdConfig, sizeof base.UpdConfig, "HTTP://", &base.UpdConfigLocked);
  ReadText(BASE, "ProxyUser", base.ProxyUser, sizeof base.ProxyUser, "", &base.ProxyUserLocked);
  ReadText(BASE, "ProxyPassword", base.ProxyPassword, sizeof base.ProxyPassword, "", &base.ProxyPasswordLocked);
  ReadNumber(BASE, "CadesSign", &base.CadesSign, 0, &base.CadesSignLocked);
  ReadNumber(BASE, "CadesVerify", &base.CadesVerify, 0, &base.CadesVerifyLocked);
  ConfigureLog();
}

void SaveBaseConfig() {
  // Text values go with a zero number; numeric values go with a null text and the number as the
  // last argument.
  ConfigDbWrite(BASE, "LogFile", base.LogFile, 0);
  ConfigDbWrite(BASE, "LogLevel", nullptr, base.LogLevel);
  ConfigDbWrite(BASE, "LoginTimeout", base.LoginTimeout, 0);
  ConfigDbWrite(BASE, "UpdServer", base.UpdServer, 0);
  ConfigDbWrite(BASE, "UpdConfig", base.UpdConfig, 0);
  ConfigDbWrite(BASE, "ProxyUser", base.ProxyUser, 0);
  ConfigDbWrite(BASE, "ProxyPassword", base.ProxyPassword, 0);
  ConfigDbWrite(BASE, "CadesSign", nullptr, base.CadesSign);
  ConfigDbWrite(BASE, "CadesVerify", nullptr, base.CadesVerify);
  ConfigureLog();
}

void LoadKdlConfig() {
  GetLocalisedString(0, "BASE_CONF", "PROPPAGETITLEKDL", "KDL Parameters", kdl.pageTitle, sizeof kdl.pageTitle);
  GetLocalisedString(0, "BASE_CONF", "PROPHEADERPAGETITLEKDL", "KDL Configuration", kdl.headerTitle,
                     sizeof kdl.headerTitle);
  ReadText(KDL, "extensions", kdl.extensions, sizeof kdl.extensions, "", &kdl.extensionsLocked);
  // Read under one spelling, written under another: names compare without regard to case.
  ReadNumber(KDL, "controFirmaState", &kdl.controfirmaState, 0, &kdl.controfirmaStateLocked);
  ReadNumber(KDL, "smimeState", &kdl.smimeState, 0, &kdl.smimeStateLocked);
  ReadNumber(KDL, "sureDel", &kdl.sureDel, 0, &kdl.sureDelLocked);
}

void SaveKdlConfig() {
  ConfigDbWrite(KDL, "extensions", kdl.extensions, 0);
  ConfigDbWrite(KDL, "controfirmaState", nullptr, kdl.controfirmaState);
  ConfigDbWrite(KDL, "smimeState", nullptr, kdl.smimeState);
  ConfigDbWrite(KDL, "sureDel", nullptr, kdl.sureDel);
}

// Any nonzero save writes both records; zero reloads both from the database.
void LoadSaveBaseSettings(int save) {
  if (save) {
    SaveBaseConfig();
    SaveKdlConfig();
  } else {
    LoadBaseConfig();
    LoadKdlConfig();
  }
}
