// Paths that reach the service over the bus. The service has no caller's folder: a relative name
// would be taken from the service's own working folder, which is nobody's document folder. Such
// a call is refused before anything is read or written. So is one that the library would refuse
// for its paths alone (an input that is no file to read, an output that may not be replaced):
// before any login, so that nobody is asked for a PIN for a call that cannot be done. Empty text
// stands for null and is left to the members' own rules.
#pragma once

#include <QString>

namespace wrapperservice {

// 0, or the code that refuses a path among a file creation's: 20100 the input, or the file an
// added signer reads as a detached envelope's content, or an XML signature's stylesheet; 20101
// the output. Runs on the worker: it may ask the library what the input is.
int RefusedCreatePaths(const QString& input, const QString& output, int op, int addsign, const QString& options);
// The same for an opening: 20100 the input, or the file a detached signature or a time-stamp token
// is checked against; 20101 the output.
int RefusedOpenPaths(const QString& input, const QString& output);
// 20100 for a relative path that is only read or wiped.
int RefusedInputPath(const QString& input);

}  // namespace wrapperservice
