// What every installation asks of a list's records, and of the extension that names their
// copies, before it takes them, whatever it then does with them; the publisher's tool asks the
// same before it signs a list. What depends on one installation (its name, the service pack it
// has) stays with it.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "updater/UpdateList.h"

namespace updatra {

struct ListFault {
  enum Kind {
    Extension,        // the extension of the downloaded copies is not 1 to 16 letters and digits
    Key,              // a key that is no plain name in UTF-8
    FileName,         // a file name that is no plain name in UTF-8
    DestinationText,  // a destination that is not UTF-8
    DigestOrSize,     // a record without its digest or its size
    Release,          // a release above the list's service pack
    Placeholder,      // a destination that names the installation's folder other than once, at its start
    Destination,      // a destination outside the installation
    SameFile,         // a file that an earlier record installs already, however its folder is spelt
  };
  Kind kind;
  size_t record = 0;   // the record's position in the list, from 1; 0 for the header
  size_t earlier = 0;  // SameFile: the earlier record's position
  std::string why;     // for the installation's log
};

// The folder a destination installs into, clean; none when it lies outside the installation.
using DestinationFolder = std::function<std::optional<std::string>(const std::string& positionFinal)>;

// The first rule list breaks, in the order of the kinds above record by record; none when every
// installation may take it. Destinations are asked of folderOf only when it is given: a mirror
// installs nothing. Two records for one installed file would give it both contents in turn, the
// list never installed as it says.
std::optional<ListFault> FirstListFault(const updMaincls& list, const DestinationFolder& folderOf = {});

}  // namespace updatra
