// The library's own settings (section "BaseConfig") and the desktop programs' (section "KDL").
#pragma once

struct BaseConfig {
  char LogFile[1024];
  int LogLevel;
  char LoginTimeout[64];
  char UpdServer[1024];
  char UpdConfig[1024];
  char ProxyUser[256];
  char ProxyPassword[64];
  int CadesSign;
  int CadesVerify;
  // Locked flags from the database: the page disables the control of a locked key.
  int LogFileLocked, LogLevelLocked, LoginTimeoutLocked, UpdServerLocked, UpdConfigLocked, ProxyUserLocked,
      ProxyPasswordLocked, CadesSignLocked, CadesVerifyLocked;
  char pageTitle[256];
  char pageTitle2[256];
};

struct KdlConfig {
  char extensions[512];
  int controfirmaState;
  int smimeState;
  int sureDel;
  int extensionsLocked, controfirmaStateLocked, smimeStateLocked, sureDelLocked;
  char pageTitle[256];
  char headerTitle[256];
};

#define LOG_MODULE_NAME "VTROSECWRAPPERLIB"
#define LOG_MAX_SIZE 0xFA000

BaseConfig* GetBaseConfig();
KdlConfig* GetKdlConfig();
void LoadSaveBaseSettings(int save);
void LoadBaseConfig();
void SaveBaseConfig();
void LoadKdlConfig();
void SaveKdlConfig();
