/* Job settings: value scanning, settings variables and the argument parse. */
#ifndef ZUL_SETTINGS_H
#define ZUL_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZUL_SETTINGS_H */
