Sample patch for GAME.EXE: skip the intro
@st272   jump over the intro
@hx[eb3c]
@pa[OK]
@sk
@65
@nd
