#include <gtest/gtest.h>

#include "platform/AddressForDisplay.h"

namespace {

TEST(AddressForDisplay, ShowsNeitherTheUserInformationNorTheQuery) {
  struct Case {
    const char* address;
    const char* shown;
  };
  for (const Case& c : {
           Case{"http://utente:SEGRETO@aggiornamenti.example/lumadex", "http://aggiornamenti.example/lumadex"},
           Case{"HTTPS://utente@[::1]:8443/upd/app.upd?chiave=SEGRETO#fine", "HTTPS://[::1]:8443/upd/app.upd"},
           Case{"https://a:b@c@host?chiave=SEGRETO", "https://host"},
           Case{"http://host/marca@temporale", "http://host/marca@temporale"},
           Case{"http://host/file?da=a@b", "http://host/file"},
           // A path is no address: what looks like a query or a user is part of its name.
           Case{"/srv/aggiornamenti/utente@host?x", "/srv/aggiornamenti/utente@host?x"},
           Case{"cartella/a://b@c", "cartella/a://b@c"},
           Case{"", ""},
       }) {
    EXPECT_EQ(platform::AddressForDisplay(c.address), c.shown) << c.address;
  }
}

}  // namespace
