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

// A peer's address is logged the same way; without a scheme it is an address read as http.
TEST(AddressForDisplay, APeersAddressShowsNeitherTheUserInformationNorTheQuery) {
  struct Case {
    const char* address;
    const char* shown;
  };
  for (const Case& c : {
           Case{"http://u:p@tsa.example.it:8080/ts?x=1", "http://tsa.example.it:8080/ts"},
           Case{"https://tsa.example.it/tsa?chiave=K3y&v=2#parte", "https://tsa.example.it/tsa"},
           Case{"https://tsa.example.it#chiave=K3y", "https://tsa.example.it"},
           Case{"https://utente@tsa.example.it", "https://tsa.example.it"},
           Case{"HTTPS://a:b@c@[::1]/", "HTTPS://[::1]/"},
           Case{"u:p@tsa.example.it/ts", "tsa.example.it/ts"},
           Case{"http://tsa.example.it/marca@temporale", "http://tsa.example.it/marca@temporale"},
           Case{"http://tsa.example.it?da=a@b", "http://tsa.example.it"},
           Case{"http://u:p@x@ocsp.it/q?r=s@t", "http://ocsp.it/q"},
           Case{"utente:segreto@ocsp.it/x?u=http://y", "ocsp.it/x"},
           Case{"", ""},
       }) {
    EXPECT_EQ(platform::PeerAddressForDisplay(c.address), c.shown) << c.address;
  }
}

}  // namespace
