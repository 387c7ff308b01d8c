// The basket signing loop: every accepted document signed in list order through the signing
// service. The summary pane runs it with its window, the basket server also without any window
// (no GUI application at all): its questions then get the headless answers.
#pragma once

class QWidget;

namespace clientkit {

struct BasketStruct;
class CQVWrapperClient;

// The state the loop ends in: 50 every accepted document signed (each counted in the basket's
// pending results), 30 stopped at the first failure or at the user's stop (its text shown over
// owner, pending results 0). Neither empties the basket: that is the caller's state change.
// A path document that was reviewed is signed from its reviewed copy; one that changed since its
// review is not signed (status 0) and is named in a message at the end.
int SignAcceptedDocuments(BasketStruct& basket, CQVWrapperClient& client, QWidget* owner);

// A loop is signing now (it waits for the service in a nested event loop, where other events
// run): its basket may not be emptied under it. Stop asks it to end as stopped (30) once the
// document being signed is done.
bool BasketSigningRuns();
void StopBasketSigning();

}  // namespace clientkit
