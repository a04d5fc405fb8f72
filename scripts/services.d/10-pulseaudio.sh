# A private PulseAudio server for the audio tests.
# - sink "speakers": the default output; its monitor is the system audio.
# - sink "headset" (44.1 kHz): a second output, for switching the default
#   output during a recording.
# - sink "micfeed" and the remap source "fakemic" over its monitor: the
#   default input (a fake microphone fed with `paplay -d micfeed`).
# - extra input sources with device.bus=bluetooth and
#   device.form_factor=internal, for transport classification.
# Keep-alive streams keep the null sinks rendering in small blocks, and one
# 2.1 s settle lets their first 2 s idle block pass.
# Exports PULSE_SERVER, PULSE_RUNTIME_PATH, PULSE_STATE_PATH.

export PULSE_RUNTIME_PATH="$SERVICE_DIR/pulse" PULSE_STATE_PATH="$SERVICE_DIR/pulse-state"
export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
cat >"$SERVICE_DIR/ci.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$PULSE_RUNTIME_PATH/native
load-module module-null-sink sink_name=speakers rate=48000 channels=2 sink_properties=device.description=CI-Speakers
load-module module-null-sink sink_name=headset rate=44100 channels=2 sink_properties=device.description=CI-Headset
load-module module-null-sink sink_name=micfeed rate=48000 channels=1 sink_properties=device.description=CI-MicFeed
load-module module-remap-source source_name=fakemic master=micfeed.monitor channels=1 source_properties="device.description=CI-Microphone device.bus=usb device.form_factor=microphone"
load-module module-null-sink sink_name=btfeed rate=16000 channels=1 sink_properties=device.description=CI-BtFeed
load-module module-remap-source source_name=bt_headset master=btfeed.monitor channels=1 source_properties="device.description=CI-Bluetooth-Headset device.bus=bluetooth device.form_factor=headset"
load-module module-remap-source source_name=builtin_mic master=micfeed.monitor channels=1 source_properties="device.description=CI-Internal-Mic device.bus=pci device.form_factor=internal"
set-default-sink speakers
set-default-source fakemic
PA
service_start pulseaudio pulseaudio -n -F "$SERVICE_DIR/ci.pa" --daemonize=no \
  --exit-idle-time=-1 --log-target=stderr --log-level=notice
wait_until "PulseAudio" pactl info
service_start pulse-keepalive-speakers env PULSE_PROP='application.id=ci.keepalive' \
  pacat --latency-msec=20 -d speakers /dev/zero
service_start pulse-keepalive-headset env PULSE_PROP='application.id=ci.keepalive' \
  pacat --latency-msec=20 -d headset --rate=44100 /dev/zero
service_start pulse-keepalive-micfeed env PULSE_PROP='application.id=ci.keepalive' \
  pacat --latency-msec=20 -d micfeed --channels=1 /dev/zero
service_start pulse-keepalive-btfeed env PULSE_PROP='application.id=ci.keepalive' \
  pacat --latency-msec=20 -d btfeed --channels=1 --rate=16000 /dev/zero
sleep 2.1
