/*
 * Maps each job status to the symbol name and label shown for it.
 */
#include "KinologApp/Views/JobStatusPresentation.h"

namespace kl {

StatusPresentation statusPresentation(JobStatus status) {
    switch (status) {
    case JobStatus::queued:
        return {"clock", "Queued"};
    case JobStatus::extracting:
        return {"film", "Extracting frames"};
    case JobStatus::calling:
        return {"bolt.horizontal", "Calling vision model"};
    case JobStatus::writing:
        return {"square.and.arrow.down", "Writing sidecar"};
    case JobStatus::done:
        return {"checkmark.circle.fill", "Done"};
    case JobStatus::failed:
        return {"xmark.octagon.fill", "Failed"};
    case JobStatus::cancelled:
        return {"minus.circle", "Cancelled"};
    }
    // The switch has no default, so compilers can warn about an enumerator left out. A value
    // outside the enumeration ends here with empty texts.
    return {};
}

} // namespace kl
