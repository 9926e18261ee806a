#include "KinologApp/Settings/PreferencesSemanticModel.h"
