#!/usr/bin/env bash
# Writes the speech clips the speech-engine tests and benchmarks use, as
# 16 kHz mono 16-bit WAV files, into the folder given as the only argument:
#   two_voices.wav  three utterances of two synthetic voices (a low, muffled
#                   one, a high, thin one, the low one again), 1.5 s of silence
#                   around each; the stand-in diarization models tell such
#                   voices apart by their spectral balance. Each utterance is
#                   one sentence, so no pause inside it reaches 0.5 s; the thin
#                   voice keeps the band above 700 Hz (cut harder, it no longer
#                   sounds like speech to the voice activity model, which then
#                   finds its start late).
#   unbroken.wav    about 225 s of speech without a single pause (two copies
#                   of one voice overlapped so that no gap between words is
#                   silent)
#   talk.wav        about 95 s of short sentences by four voices in turn, and
#   talk.txt        where each sentence starts (see below)
# espeak-ng and sox give the same bytes on every run.
set -euo pipefail
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

speak() { # speak <name> <sox effect> <espeak-ng options...>; text on stdin
  local name=$1 effect=$2
  shift 2
  espeak-ng "$@" --stdin -w "$tmp/$name.raw.wav"
  # shellcheck disable=SC2086
  sox -R -D "$tmp/$name.raw.wav" -r 16000 -c 1 -b 16 "$tmp/$name.wav" $effect
}

echo "Добрый день, коллеги, сегодня мы обсуждаем план работ на следующий квартал." |
  speak s1 "lowpass 1000" -v ru -s 140
echo "Спасибо. У меня есть несколько вопросов по срокам и по бюджету проекта." |
  speak s2 "highpass 700" -v ru+f3 -p 70 -s 140
echo "Хорошо, давайте начнём с бюджета, а потом перейдём к срокам." |
  speak s3 "lowpass 1000" -v ru -s 140
sox -R -D -n -r 16000 -c 1 -b 16 "$tmp/sil.wav" trim 0 1.5
sox -R -D "$tmp/sil.wav" "$tmp/s1.wav" "$tmp/sil.wav" "$tmp/s2.wav" "$tmp/sil.wav" \
  "$tmp/s3.wav" "$tmp/sil.wav" "$out/two_voices.wav"

echo "Мы продолжаем обсуждение без пауз и перерывов, говорим быстро и непрерывно, \
чтобы проверить, что длинная речь режется на части не длиннее тридцати секунд." |
  speak long "" -v ru -s 170
# A copy delayed by 0.3 s fills the gaps between words; 24 copies give about
# 225 s.
sox -R -D "$tmp/long.wav" "$tmp/long_late.wav" pad 0.3 0
sox -R -D -m "$tmp/long.wav" "$tmp/long_late.wav" "$tmp/babble.wav"
sox -R -D "$tmp/babble.wav" "$out/unbroken.wav" repeat 23

# talk.wav: a long conversation of short sentences in turn by four voices, the
# kind whose start a voice activity detector finds late: openings with a
# plosive or a soft consonant, a thin high-passed voice, a quiet one. Pauses
# of 0.8 to 1.7 s. talk.txt lists the first sample of each sentence's audio
# (espeak-ng's own leading silence included) in the track, one a line.
voices=(
  "lowpass 1000|-v ru -s 150"
  "highpass 700|-v ru+f3 -p 70 -s 160"
  "vol 0.3|-v ru+m3 -s 170"
  "highpass 500 vol 0.5|-v ru+f2 -p 60 -s 150"
)
sentences=(
  "Тогда начнём с первого вопроса."
  "Да, слышно хорошо, продолжайте."
  "Пожалуйста, покажите экран."
  "Так, вижу таблицу."
  "Где последняя версия документа?"
  "Кто отвечает за поставку?"
  "Давайте перенесём встречу на четверг."
  "Понятно, запишу."
  "Будем готовы к пятнице."
  "Теперь о бюджете."
  "Ку-ку, меня слышно?"
  "Подождите, связь пропала."
  "Готово, отправил."
  "Тихо, кто-то говорит."
  "Ладно, идём дальше."
  "Вот отчёт за месяц."
  "Да, давайте."
  "Конечно, согласен."
  "Почему сроки сдвинулись?"
  "Затем проверим договор."
  "Секунду, открываю."
  "Хорошо, спасибо."
  "Сколько осталось задач?"
  "Ты видишь мой экран?"
  "Пять задач закрыто."
  "Бухгалтерия ждёт счёт."
  "Думаю, успеем."
  "Кажется, всё."
  "Цифры сходятся."
  "Гм, не уверен."
  "Чуть позже отвечу."
  "Дальше по списку."
)
: >"$out/talk.txt"
parts=()
at=0
for i in "${!sentences[@]}"; do
  IFS='|' read -r effect options <<<"${voices[i % ${#voices[@]}]}"
  # shellcheck disable=SC2086
  echo "${sentences[i]}" | speak "t$i" "$effect" $options
  tenths=$((8 + (i * 7) % 10))
  gap=$((tenths / 10)).$((tenths % 10))
  sox -R -D -n -r 16000 -c 1 -b 16 "$tmp/gap$i.wav" trim 0 "$gap"
  at=$((at + $(soxi -s "$tmp/gap$i.wav")))
  echo "$at" >>"$out/talk.txt"
  at=$((at + $(soxi -s "$tmp/t$i.wav")))
  parts+=("$tmp/gap$i.wav" "$tmp/t$i.wav")
done
sox -R -D "${parts[@]}" "$tmp/sil.wav" "$out/talk.wav"
