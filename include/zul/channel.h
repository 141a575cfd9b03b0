/* Control-message frames, message types, request codes and relayed texts. */
#ifndef ZUL_CHANNEL_H
#define ZUL_CHANNEL_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZUL_CHANNEL_H */
