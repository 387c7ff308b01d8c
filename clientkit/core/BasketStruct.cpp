/*
 * Bookkeeping over a basket's owned elements: resetting it, accepting every element, and walking
 * or counting the elements by their status.
 */
#include "clientkit/core/BasketStruct.h"

namespace clientkit {

void BasketStruct::Reset()
{
    nDoc = pendingResults = 0;
    format = opType = docType = signType = previewType = -1;
    elements.clear();
}

void BasketStruct::SelectAll()
{
    // Skipped and undecided elements alike become accepted.
    for (auto& element : elements) element->status = 1;
}

bool BasketStruct::AllOfType(int32_t type, bool& all) const
{
    all = true;
    for (const auto& element : elements) {
        if (element->type != type) {
            all = false;
            break;
        }
    }
    return all;
}

bool BasketStruct::GetNextSelected(int& position, ElementStruct*& element) const
{
    // Any negative position starts at the first element. When this returns false, position and
    // element are left unchanged.
    for (size_t i = position < 0 ? 0 : size_t(position) + 1; i < elements.size(); ++i) {
        if (elements[i]->status == 1) {
            position = int(i);
            element = elements[i].get();
            return true;
        }
    }
    return false;
}

void BasketStruct::CountByStatus(int& accepted, int& skipped, int& other) const
{
    accepted = skipped = other = 0;
    // Undecided elements (-1) and any status other than 0 or 1 count as other.
    for (const auto& element : elements) {
        if (element->status == 1) ++accepted;
        else if (element->status == 0) ++skipped;
        else ++other;
    }
}

}  // namespace clientkit
