#include "KinologApp/Settings/PreferencesTranscriptionModel.h"
