#include <gtest/gtest.h>

#include "platform/AddressForDisplay.h"

namespace {

// A shown address keeps neither the user information nor the query. A peer's address without a
// scheme is one the HTTP client reads as http; elsewhere such text is a path, shown as it is.
TEST(AddressForDisplay, ShowsNeitherTheUserInformationNorTheQuery) {
  struct Case {
    const char* address;
    const char* shown;
    const char* shownForAPeer;  // where it differs
  };
  for (const Case& c : {
           Case{"http://utente:SEGRETO@aggiornamenti.example/lumadex", "http://aggiornamenti.example/lumadex", nullptr},
           Case{"HTTPS://utente@[::1]:8443/upd/app.upd?chiave=SEGRETO#fine", "HTTPS://[::1]:8443/upd/app.upd", nullptr},
           Case{"https://a:b@c@host?chiave=SEGRETO", "https://host", nullptr},
           Case{"http://host/marca@temporale", "http://host/marca@temporale", nullptr},
           Case{"http://host/file?da=a@b", "http://host/file", nullptr},
           Case{"http://u:p@tsa.example.it:8080/ts?x=1", "http://tsa.example.it:8080/ts", nullptr},
           Case{"https://tsa.example.it#chiave=K3y", "https://tsa.example.it", nullptr},
           Case{"http://u:p@x@ocsp.it/q?r=s@t", "http://ocsp.it/q", nullptr},
           // A path is no address: what looks like a query or a user is part of its name.
           Case{"/srv/aggiornamenti/utente@host?x", "/srv/aggiornamenti/utente@host?x", "/srv/aggiornamenti/utente@host"},
           Case{"cartella/a://b@c", "cartella/a://b@c", nullptr},
           Case{"u:p@tsa.example.it/ts", "u:p@tsa.example.it/ts", "tsa.example.it/ts"},
           Case{"utente:segreto@ocsp.it/x?u=http://y", "utente:segreto@ocsp.it/x?u=http://y", "ocsp.it/x"},
           Case{"", "", nullptr},
       }) {
    EXPECT_EQ(platform::AddressForDisplay(c.address), c.shown) << c.address;
    EXPECT_EQ(platform::PeerAddressForDisplay(c.address), c.shownForAPeer ? c.shownForAPeer : c.shown) << c.address;
  }
}

}  // namespace
