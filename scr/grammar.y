/* The script language's grammar. Its actions write the code image through the compiler
   (compile.cpp); an action that fails has reported its error and recovers at the statement
   as a syntax error does. */

%code requires {
#include "scrcompile_int.h"
}

%code top {
#include <cstring>

#include "scr/status.h"
#include "sup/scrcerr.h"

/* The stacks start large and grow, up to a bound a parse may not pass. */
#define YYINITDEPTH 4096
#define YYMAXDEPTH 10000
#define YYSTYPE_IS_TRIVIAL 1
}

%define api.pure full
%define api.value.type {SCR_TOKEN_VALUE}
%parse-param {_tagSCR_CONTEXT* context}
%lex-param {_tagSCR_CONTEXT* context}
%expect 1

%code {
namespace {

/* The lexer's end of input and a code no token has are the parser's end. */
int NextToken(SCR_TOKEN_VALUE* value, _tagSCR_CONTEXT* context) {
  *value = {};
  int code = yylex(value, context);
  return code == SCR_TOKEN_END || code < 0 ? YYEOF : code;
}


/* The token read last: the end of input once the program is complete. */
const SCR_TOKEN_VALUE* LastToken(const _tagSCR_CONTEXT* context) {
  static constexpr SCR_TOKEN_VALUE kNone{};
  return context->tokenValue != nullptr ? static_cast<const SCR_TOKEN_VALUE*>(context->tokenValue)
                                        : &kNone;
}

void yyerror(_tagSCR_CONTEXT* context, const char* message) {
  const bool overflow = std::strcmp(message, "memory exhausted") == 0;
  SUP_IGNORE_STATUS(PrvCompileError(context, LastToken(context)->lineWord, SCR_SYNTAX_ERROR,
                                    overflow ? "parser stack overflow" : "parse error"));
}

}  // namespace

#define yylex NextToken
#define TRY(action) \
  do {              \
    if ((action) != 0) YYERROR; \
  } while (0)
}

%token INCLUDE 258 RESERVED_259 259 END_OF_INPUT 260
%token EQ 261 NE 262 LT 263 LE 264 GT 265 GE 266 ASSIGN 267 MUL_ASSIGN 268 DIV_ASSIGN 269
%token REM_ASSIGN 270 ADD_ASSIGN 271 SUB_ASSIGN 272 AND_ASSIGN 273 OR_ASSIGN 274 XOR_ASSIGN 275
%token LOGOR 276 LOGAND 277 ONESCOMP 278 NOT 279 BITOR 280 BITXOR 281 BITAND 282 SHL 283 SHR 284
%token PLUS 285 MINUS 286 TIMES 287 DIVIDE 288 REMAINDER 289 DEC 290 INC 291
%token STRING_TYPE 292 NUMBER_TYPE 293 ERROR_TYPE 294 OBJECT_TYPE 295
%token STRING_LITERAL 296 NUMBER_LITERAL 297 IDENTIFIER 298
%token CLEAR 299 START 300 STACK 301 RESERVED_302 302 IF 303 ELSE 304 FOR 305 DO 306 WHILE 307
%token SWITCH 308 CASE 309 DEFAULT 310 BREAK 311 CONTINUE 312 RETURN 313 SIZE 314 WITH 315
%token REF 316 NEW 317 TRY 318 CATCH 319 THROW 320

%%

program
  : headers top_level_list { if (PrvProgramEnd(context, LastToken(context)) != 0) YYABORT; }
  ;

headers
  : %empty
  | headers header
  ;

header
  : START IDENTIFIER ';' { TRY(PrvHeaderStart(context, &$2)); }
  | STACK NUMBER_LITERAL ';' { TRY(PrvHeaderStack(context, &$2)); }
  ;

top_level_list
  : %empty { $$ = {}; }
  | top_level_list top_level_item { $$ = $2; }
  ;

top_level_item
  : declaration
  | function_definition
  | include
  ;

include
  : INCLUDE STRING_LITERAL { if (PrvInclude(context, &$2) != 0) YYABORT; }
  ;

declaration
  : type declarator_list ';' { $$ = $3; }
  ;

type
  : NUMBER_TYPE { $$ = $1; PrvDeclType(context, &$$, SCR_KIND_NUMBER); }
  | STRING_TYPE { $$ = $1; PrvDeclType(context, &$$, SCR_KIND_STRING); }
  | ERROR_TYPE { $$ = $1; PrvDeclType(context, &$$, SCR_KIND_ERROR); }
  | OBJECT_TYPE { $$ = $1; PrvDeclType(context, &$$, SCR_KIND_OBJECT); }
  ;

declarator_list
  : declarator
  | declarator_list ',' declarator
  ;

declarator
  : IDENTIFIER class_argument array_part
      { TRY(PrvDeclarator(context, &$1, $2.kind != 0 ? &$2 : nullptr, $3.kind, &$3)); }
    initializer
      { TRY(PrvDeclEnd(context, &$1)); }
  ;

class_argument
  : %empty { $$ = {}; }
  | '(' constant ')' { $$ = $2; }
  ;

array_part
  : %empty { $$ = {}; $$.kind = SCR_SCALAR; }
  | '[' ']' { $$ = $1; $$.kind = SCR_OPEN_ARRAY; }
  | '[' NUMBER_LITERAL ']' { $$ = $2; $$.kind = SCR_SIZED_ARRAY; }
  ;

initializer
  : %empty
  | ASSIGN initializer_element
  | ASSIGN '{' initializer_list '}'
  | ASSIGN NEW '(' ')' { TRY(PrvDeclNew(context, &$2)); }
  ;

initializer_list
  : %empty
  | initializer_elements
  ;

initializer_elements
  : initializer_element
  | initializer_elements ',' initializer_element
  ;

initializer_element
  : constant { TRY(PrvDeclElement(context, &$1)); }
  | IDENTIFIER { $1.kind = SCR_KIND_UNRESOLVED; TRY(PrvDeclElement(context, &$1)); }
  ;

function_definition
  : type IDENTIFIER '(' { TRY(PrvFunctionOpen(context, &$1, &$2)); }
    parameters ')' { PrvFunctionParametersEnd(context); }
    body { TRY(PrvFunctionEnd(context, &$8)); }
  ;

parameters
  : %empty
  | parameter_list
  ;

parameter_list
  : parameter
  | parameter_list ',' parameter
  ;

parameter
  : type IDENTIFIER { TRY(PrvFunctionParameter(context, &$1, false, &$2)); }
  | type REF IDENTIFIER { TRY(PrvFunctionParameter(context, &$1, true, &$3)); }
  ;

body
  : '{' statement_list '}' { $$ = $3; }
  ;

statement_body
  : statement
  | block
  ;

block
  : '{' '}'
  | '{' statement_list '}'
  ;

statement_list
  : statement
  | statement_list statement
  ;

statement
  : label
  | expression_statement
  | selection
  | iteration
  | jump
  | top_level_item
  | special
  | error { if (PrvRecover(context) != 0) YYABORT; }
  ;

expression_statement
  : ';'
  | expression ';'
  ;

special
  : CLEAR '(' IDENTIFIER ')' { TRY(PrvClear(context, &$3)); }
  | WITH '(' IDENTIFIER ')' { TRY(PrvWithOpen(context, &$$, &$3)); }
    statement_body { PrvWithEnd(context, &$5); }
  | THROW '(' expression ')' { TRY(PrvThrow(context, &$1, &$3)); }
  | TRY { TRY(PrvTryOpen(context, &$$, &$1)); }
    statement_body { TRY(PrvTryBodyEnd(context, &$$, &$1)); }
    CATCH '(' IDENTIFIER ')' { TRY(PrvCatch(context, &$2, &$4, &$7)); }
    statement_body { PrvTryEnd(context, &$4); }
  ;

label
  : CASE conditional ':' { TRY(PrvSwitchCase(context, &$1, &$2)); }
  | DEFAULT ':' { TRY(PrvSwitchDefault(context, &$1)); }
  ;

selection
  : IF '(' expression ')' { TRY(PrvIfTest(context, &$$, &$3)); }
    statement_body { TRY(PrvIfThen(context, &$5)); }
    else_part { PrvIfEnd(context, &$5); }
  | SWITCH '(' expression ')' { TRY(PrvSwitchOpen(context, &$$, &$3)); }
    block { PrvSwitchEnd(context, &$5); }
  ;

else_part
  : %empty
  | ELSE statement_body
  ;

iteration
  : WHILE { $$ = $1; TRY(PrvWhileStart(context, &$$)); }
    '(' expression ')' { TRY(PrvWhileTest(context, &$$, &$4)); }
    statement_body { TRY(PrvWhileEnd(context, &$2, &$6)); }
  | DO statement_body WHILE '(' expression ')' ';' { TRY(PrvRefuse(context, &$1, SCR_NO_DO_LOOP)); }
  | FOR '(' { PrvForOpen(context); }
    for_start { $$ = $2; PrvForMark(context, &$$); }
    condition ';' { TRY(PrvForTest(context, &$$, &$7, $6.kind != 0 ? &$6 : nullptr)); }
    step ')' { TRY(PrvForStep(context, &$5, &$8)); }
    statement_body { TRY(PrvForEnd(context, &$8)); }
  ;

for_start
  : expression_statement
  | top_level_item
  ;

condition
  : %empty { $$ = {}; }
  | expression
  ;

step
  : %empty
  | expression
  ;

jump
  : BREAK ';' { TRY(PrvBreak(context, &$1)); }
  | CONTINUE ';' { TRY(PrvContinue(context, &$1)); }
  | RETURN ';' { TRY(PrvReturn(context, &$1, nullptr)); }
  | RETURN expression ';' { TRY(PrvReturn(context, &$1, &$2)); }
  ;

expression
  : assignment
  | expression ',' assignment { $$ = $1; }
  ;

assign_op
  : ASSIGN { $$ = $1; $$.kind = ASSIGN; }
  | MUL_ASSIGN { $$ = $1; $$.kind = MUL_ASSIGN; }
  | DIV_ASSIGN { $$ = $1; $$.kind = DIV_ASSIGN; }
  | REM_ASSIGN { $$ = $1; $$.kind = REM_ASSIGN; }
  | ADD_ASSIGN { $$ = $1; $$.kind = ADD_ASSIGN; }
  | SUB_ASSIGN { $$ = $1; $$.kind = SUB_ASSIGN; }
  | AND_ASSIGN { $$ = $1; $$.kind = AND_ASSIGN; }
  | XOR_ASSIGN { $$ = $1; $$.kind = XOR_ASSIGN; }
  | OR_ASSIGN { $$ = $1; $$.kind = OR_ASSIGN; }
  ;

assignment
  : conditional
  | unary assign_op { TRY(PrvExprStage(context, &$$, &$1, $2.kind)); }
    assignment { TRY(PrvExprAssign(context, &$$, &$1, &$3, $2.kind, &$4)); }
  ;

conditional
  : logical_or
  | logical_or '?' { TRY(PrvExprSelectTest(context, &$$, &$1)); }
    expression ':' { TRY(PrvExprSelectFirst(context, &$$, &$3, &$4)); }
    conditional { TRY(PrvExprSelectSecond(context, &$$, &$6, &$7)); }
  ;

logical_or
  : logical_and
  | logical_or LOGOR { TRY(PrvExprStage(context, &$$, &$1, LOGOR)); }
    logical_and { TRY(PrvExprBinary(context, &$$, &$3, LOGOR, &$4)); }
  ;

logical_and
  : bit_or
  | logical_and LOGAND { TRY(PrvExprStage(context, &$$, &$1, LOGAND)); }
    bit_or { TRY(PrvExprBinary(context, &$$, &$3, LOGAND, &$4)); }
  ;

bit_or
  : bit_xor
  | bit_or BITOR { TRY(PrvExprStage(context, &$$, &$1, BITOR)); }
    bit_xor { TRY(PrvExprBinary(context, &$$, &$3, BITOR, &$4)); }
  ;

bit_xor
  : bit_and
  | bit_xor BITXOR { TRY(PrvExprStage(context, &$$, &$1, BITXOR)); }
    bit_and { TRY(PrvExprBinary(context, &$$, &$3, BITXOR, &$4)); }
  ;

bit_and
  : equality
  | bit_and BITAND { TRY(PrvExprStage(context, &$$, &$1, BITAND)); }
    equality { TRY(PrvExprBinary(context, &$$, &$3, BITAND, &$4)); }
  ;

equality
  : relational
  | equality equality_op { TRY(PrvExprStage(context, &$$, &$1, $2.kind)); }
    relational { TRY(PrvExprBinary(context, &$$, &$3, $2.kind, &$4)); }
  ;

equality_op
  : EQ { $$ = $1; $$.kind = EQ; }
  | NE { $$ = $1; $$.kind = NE; }
  ;

relational
  : shift
  | relational relational_op { TRY(PrvExprStage(context, &$$, &$1, $2.kind)); }
    shift { TRY(PrvExprBinary(context, &$$, &$3, $2.kind, &$4)); }
  ;

relational_op
  : GT { $$ = $1; $$.kind = GT; }
  | LT { $$ = $1; $$.kind = LT; }
  | GE { $$ = $1; $$.kind = GE; }
  | LE { $$ = $1; $$.kind = LE; }
  ;

shift
  : additive
  | shift shift_op { TRY(PrvExprStage(context, &$$, &$1, $2.kind)); }
    additive { TRY(PrvExprBinary(context, &$$, &$3, $2.kind, &$4)); }
  ;

shift_op
  : SHL { $$ = $1; $$.kind = SHL; }
  | SHR { $$ = $1; $$.kind = SHR; }
  ;

additive
  : multiplicative
  | additive additive_op { TRY(PrvExprStage(context, &$$, &$1, $2.kind)); }
    multiplicative { TRY(PrvExprBinary(context, &$$, &$3, $2.kind, &$4)); }
  ;

additive_op
  : PLUS { $$ = $1; $$.kind = PLUS; }
  | MINUS { $$ = $1; $$.kind = MINUS; }
  ;

multiplicative
  : unary
  | multiplicative multiplicative_op { TRY(PrvExprStage(context, &$$, &$1, $2.kind)); }
    unary { TRY(PrvExprBinary(context, &$$, &$3, $2.kind, &$4)); }
  ;

multiplicative_op
  : TIMES { $$ = $1; $$.kind = TIMES; }
  | DIVIDE { $$ = $1; $$.kind = DIVIDE; }
  | REMAINDER { $$ = $1; $$.kind = REMAINDER; }
  ;

unary
  : postfix
  | INC unary { TRY(PrvExprPrefix(context, &$$, INC, &$2)); }
  | DEC unary { TRY(PrvExprPrefix(context, &$$, DEC, &$2)); }
  | ONESCOMP unary { TRY(PrvExprPrefix(context, &$$, ONESCOMP, &$2)); }
  | NOT unary { TRY(PrvExprPrefix(context, &$$, NOT, &$2)); }
  | SIZE '(' IDENTIFIER ')' { TRY(PrvExprSize(context, &$$, &$3)); }
  | NEW '(' ')' { $$ = $1; $$.kind = SCR_KIND_OBJECT; $$.value = 0; }
  ;

postfix
  : primary
  | postfix INC { TRY(PrvExprPostfix(context, &$$, INC, &$1)); }
  | postfix DEC { TRY(PrvExprPostfix(context, &$$, DEC, &$1)); }
  ;

primary
  : constant { $$ = $1; TRY(PrvExprConstant(context, &$$)); }
  | '(' assignment ')' { $$ = $2; }
  | IDENTIFIER { $$ = $1; TRY(PrvExprIdentifier(context, &$$)); }
  | IDENTIFIER '[' expression ']' { TRY(PrvExprIndex(context, &$$, &$1, &$3)); }
  | call_head arguments ')' { TRY(PrvCallEnd(context, &$$, &$1)); }
  ;

call_head
  : IDENTIFIER '.' member_name '(' { TRY(PrvCallHead(context, &$$, &$1, &$3, false)); }
  | '.' member_name '(' { TRY(PrvCallHead(context, &$$, nullptr, &$2, true)); }
  | IDENTIFIER '(' { TRY(PrvCallHead(context, &$$, nullptr, &$1, false)); }
  ;

// A member may bear a keyword's name where nothing else can stand: after the ".".
member_name
  : IDENTIFIER
  | SIZE
  ;

arguments
  : %empty
  | argument_list
  ;

argument_list
  : assignment { TRY(PrvCallArgument(context, &$1)); }
  | argument_list ',' assignment { TRY(PrvCallArgument(context, &$3)); }
  ;

constant
  : NUMBER_LITERAL { $$ = $1; $$.kind = SCR_KIND_NUMBER_CONSTANT; }
  | STRING_LITERAL { $$ = $1; $$.kind = SCR_KIND_STRING_CONSTANT; }
  ;

%%
