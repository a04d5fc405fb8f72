# A private PipeWire (pipewire, wireplumber and its PulseAudio server
# pipewire-pulse) beside the private PulseAudio, with the same devices, so
# that the sound-server tests also run against
# the server most desktops have. Needs the session bus (wireplumber ends
# without one), hence after 20-dbus.sh. PipeWire's own socket lives in the
# private XDG_RUNTIME_DIR; its PulseAudio socket in a folder of its own.
# Exports PIPEWIRE_PULSE_SERVER (the PULSE_SERVER value of this server) and
# PIPEWIRE_PULSE_RUNTIME_PATH; PULSE_SERVER keeps naming PulseAudio.

export PIPEWIRE_PULSE_RUNTIME_PATH="$SERVICE_DIR/pipewire-pulse"
export PIPEWIRE_PULSE_SERVER="unix:$PIPEWIRE_PULSE_RUNTIME_PATH/native"
mkdir -p "$PIPEWIRE_PULSE_RUNTIME_PATH"

# pw_pactl <args...>: pactl against the PipeWire server.
pw_pactl() {
  env PULSE_SERVER="$PIPEWIRE_PULSE_SERVER" PULSE_RUNTIME_PATH="$PIPEWIRE_PULSE_RUNTIME_PATH" \
    pactl "$@"
}
# pw_client <args...>: runs a PulseAudio client against the PipeWire server.
pw_client() {
  env PULSE_SERVER="$PIPEWIRE_PULSE_SERVER" PULSE_RUNTIME_PATH="$PIPEWIRE_PULSE_RUNTIME_PATH" "$@"
}

service_start pipewire pipewire
wait_until "PipeWire" test -S "$XDG_RUNTIME_DIR/pipewire-0"
service_start wireplumber wireplumber
service_start pipewire-pulse env PULSE_RUNTIME_PATH="$PIPEWIRE_PULSE_RUNTIME_PATH" pipewire-pulse
wait_until "PipeWire's PulseAudio server" pw_pactl info
pw_pactl load-module module-null-sink sink_name=speakers rate=48000 channels=2 \
  sink_properties=device.description=CI-Speakers >/dev/null
pw_pactl load-module module-null-sink sink_name=headset rate=44100 channels=2 \
  sink_properties=device.description=CI-Headset >/dev/null
pw_pactl load-module module-null-sink sink_name=micfeed rate=48000 channels=1 \
  sink_properties=device.description=CI-MicFeed >/dev/null
pw_pactl load-module module-remap-source source_name=fakemic master=micfeed.monitor channels=1 \
  source_properties="device.description=CI-Microphone device.bus=usb device.form_factor=microphone" >/dev/null
pw_pactl load-module module-null-sink sink_name=btfeed rate=16000 channels=1 \
  sink_properties=device.description=CI-BtFeed >/dev/null
# pipewire-pulse keeps only the description of a remapped source, so the two
# inputs whose bus and form factor matter are PipeWire loopbacks instead, in
# the same order.
service_start pipewire-bt-headset pw-loopback -n bt_headset_loop --channels=1 \
  --capture-props='node.target=btfeed stream.capture.sink=true' \
  --playback-props='media.class=Audio/Source node.name=bt_headset node.description=CI-Bluetooth-Headset device.bus=bluetooth device.form_factor=headset audio.position=MONO audio.rate=16000'
wait_until "PipeWire's bt_headset" sh -c "env PULSE_SERVER='$PIPEWIRE_PULSE_SERVER' pactl list short sources | grep -q bt_headset"
service_start pipewire-builtin-mic pw-loopback -n builtin_mic_loop --channels=1 \
  --capture-props='node.target=micfeed stream.capture.sink=true' \
  --playback-props='media.class=Audio/Source node.name=builtin_mic node.description=CI-Internal-Mic device.bus=pci device.form_factor=internal audio.position=MONO'
wait_until "PipeWire's builtin_mic" sh -c "env PULSE_SERVER='$PIPEWIRE_PULSE_SERVER' pactl list short sources | grep -q builtin_mic"
pw_pactl set-default-sink speakers
pw_pactl set-default-source fakemic
# The default devices are kept by wireplumber: wait until it reports them.
wait_until "PipeWire's default devices" \
  sh -c "env PULSE_SERVER='$PIPEWIRE_PULSE_SERVER' pactl info | grep -q 'Default Source: fakemic'"
