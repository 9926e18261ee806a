#include "KinologApp/Settings/PreferencesUpdatesModel.h"
