#include "KinologApp/Settings/PreferencesWatchModel.h"
