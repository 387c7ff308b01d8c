#include <gtest/gtest.h>

#include "platform/AddressForDisplay.h"

namespace {

constexpr const char* NOT_VALID = "indirizzo non valido";
constexpr const char* NOT_VALID_HTTP = "indirizzo non valido (http:...)";

// A shown address keeps neither the user information nor the query, nor anything before its last
// "@". A peer's address is a URL or a TCP server's bare "host:port"; elsewhere text that begins
// with no scheme and holds no "@" is a path, shown as it is. What does not parse is shown as not
// valid, never with what follows its scheme.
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
           Case{"http://host/marca@temporale", NOT_VALID_HTTP, nullptr},
           Case{"http://host/file?da=a@b", "http://host/file", nullptr},
           Case{"http://u:p@tsa.example.it:8080/ts?x=1", "http://tsa.example.it:8080/ts", nullptr},
           Case{"https://tsa.example.it#chiave=K3y", "https://tsa.example.it", nullptr},
           Case{"http://u:p@x@ocsp.it/q?r=s@t", "http://ocsp.it/q", nullptr},
           // Addresses that no client reads: nothing after the scheme is shown.
           Case{" http://utente:SEGRETO@tsa.example.it/tsa", NOT_VALID_HTTP, nullptr},
           Case{"http:/utente:SEGRETO@tsa.example.it/tsa", NOT_VALID_HTTP, nullptr},
           Case{"http://utente:SEGRETO@tsa example.it/tsa", NOT_VALID_HTTP, nullptr},
           Case{"http://utente:SEGRETO@tsa.example.it:31x/tsa", NOT_VALID_HTTP, nullptr},
           Case{"http://utente:SEGRETO@127.0.0.1:99999/tsa", NOT_VALID_HTTP, nullptr},
           Case{"http://utente:SEGRETO@127.0.0.1:0/tsa", NOT_VALID_HTTP, nullptr},
           Case{"http://127.0.0.1:0000000000000000080/tsa", "http://127.0.0.1:0000000000000000080/tsa", nullptr},
           Case{"http://utente:SEGRETO@[::1]:65536/tsa", NOT_VALID_HTTP, nullptr},
           Case{"http://utente:SEGRETO@[::1/tsa", NOT_VALID_HTTP, nullptr},
           Case{"http://utente:SEGRETO@/tsa", NOT_VALID_HTTP, nullptr},
           // Nothing before the last "@" ahead of the query: a password with a slash in it reads
           // as host "utente", port 12 and a path, a scheme without its colon as a path.
           Case{"http://utente:12/SEGRETO@host:8080/", NOT_VALID_HTTP, nullptr},
           Case{"https://utente:12/SEGRETO@host/agg/?x=a@b", "indirizzo non valido (https:...)", nullptr},
           Case{"https//utente:SEGRETO@host/agg/", NOT_VALID, nullptr},
           Case{"//utente:SEGRETO@host/agg/", NOT_VALID, nullptr},
           Case{"cartella/a://utente:SEGRETO@c", NOT_VALID, nullptr},
           Case{"utente:SEGRETO@tsa.example.it/ts", NOT_VALID, nullptr},
           Case{"utente:SEGRETO@ocsp.it/x?u=http://y", NOT_VALID, nullptr},
           // A TCP server: for a peer its host and port; elsewhere it begins like a scheme.
           Case{"tsa.example.invalid:318", NOT_VALID, "tsa.example.invalid:318"},
           Case{"127.0.0.1:318", "127.0.0.1:318", nullptr},
           Case{"127.0.0.1:99999", "127.0.0.1:99999", nullptr},
           Case{"utente:SEGRETO@127.0.0.1:318", NOT_VALID, nullptr},
           Case{"localhost+4001", "localhost+4001", nullptr},
           Case{"127.0.0.1+SEGRETO3", "127.0.0.1+SEGRETO3", NOT_VALID},
           Case{"127.0.0.1+99999", "127.0.0.1+99999", nullptr},
           // A path is no address: what looks like a query or a user is part of its name.
           Case{"/srv/aggiornamenti/utente@host?x", NOT_VALID, nullptr},
           Case{"/srv/aggiornamenti/pacchetto?x", "/srv/aggiornamenti/pacchetto?x", NOT_VALID},
           Case{"/srv/Aggiornamenti Lumadex", "/srv/Aggiornamenti Lumadex", NOT_VALID},
           Case{"", "", NOT_VALID},
       }) {
    EXPECT_EQ(platform::AddressForDisplay(c.address), c.shown) << c.address;
    EXPECT_EQ(platform::PeerAddressForDisplay(c.address), c.shownForAPeer ? c.shownForAPeer : c.shown) << c.address;
  }
  // A program with messages in another language words it its own way.
  EXPECT_EQ(platform::AddressForDisplay("http:/u:p@host", "address not valid"), "address not valid (http:...)");
}

}  // namespace
